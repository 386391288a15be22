#pragma once
// The control protocol's vocabulary in one include: the error record, the
// request envelope, calls and their parameter records, responses, events,
// notices and result records.
#include "kx_proto/rpc/call.hpp"
#include "kx_proto/rpc/error.hpp"
#include "kx_proto/rpc/params.hpp"
#include "kx_proto/rpc/request.hpp"
#include "kx_proto/rpc/response.hpp"
#include "kx_proto/rpc/results.hpp"
#include "kx_proto/rpc/service_params.hpp"
