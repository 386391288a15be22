// Any payload must decode to a request or fail with a positioned error, and
// agree with a plain read of the text on whether it is JSON at all; a decoded
// request must survive being written and read again, and any method and
// params must give a call or an error record, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kx_proto/json/reader.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/rpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kx_proto;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto req = rpc::Request::decode(text);
    auto plain = json::parse(text);
    if (!req) {
        if (req.error().line == 0 || req.error().message.empty()) std::abort();
        // Where the reader refuses the text, the envelope fails there or
        // earlier (an envelope fault found before the reader's).
        if (!plain) {
            const auto& a = req.error();
            const auto& b = plain.error();
            if (a.line > b.line || (a.line == b.line && a.column > b.column)) std::abort();
        }
    } else {
        if (!plain) std::abort();
        json::FieldWriter w;
        w.begin_object().key("id").number(std::uint64_t{req->id}).key("method").string(req->method);
        w.key("params").value(req->params).end_object();
        auto back = rpc::Request::decode(std::move(w).str());
        if (!back || !(*back == *req)) std::abort();
    }

    // Any method name with any params, known names included.
    if (plain) {
        static constexpr std::string_view methods[] = {
            "hello", "patch", "strip.add", "bus.set_outputs", "engine.configure", "virtual.apply", "hotkeys.set",
            "cable.add", "cable.rename", "recorder.set_folder", "diag.mark", "voice.capture", "meters.subscribe",
            "profile.save", "ping"};
        for (auto m : methods) {
            auto c = rpc::Call::parse(m, *plain);
            if (c && c->method() != m) std::abort();
            if (!c && c.error().message.empty()) std::abort();
        }
    }
    if (req) {
        auto c = rpc::Call::parse(req->method, std::move(req->params));
        if (!c && c.error().message.empty()) std::abort();
    }
    return 0;
}
