#pragma once
// Exclusive creation of a take's files inside the opened recording folder:
// "<stamp> <line>.flac", then " (2)" .. " (99)" while a name is taken.
// Main thread.
#include <string>
#include <string_view>
#include <vector>

#include "kx_proto/recorder.hpp"
#include "kx_proto/result.hpp"
#include "kx_recorder/fd.hpp"
#include "kx_recorder/folder.hpp"

namespace kx_recorder::naming {

// One created take file: its name in the folder and its open descriptor.
struct Created {
    std::string name;
    Fd fd;
};

struct CreateError {
    std::string message;
    std::vector<Created> created;  // the files made before the failure, still open
    kx_proto::recorder::RecorderErrorCode code = kx_proto::recorder::RecorderErrorCode::IoError;  // or name_collision
};

// One file per line name, in order; numbering restarts at 1 for each line.
kx_proto::Result<std::vector<Created>, CreateError> create_take_files(const folder::Folder& folder,
                                                                       std::string_view stamp,
                                                                       const std::vector<std::string>& line_names);

}  // namespace kx_recorder::naming
