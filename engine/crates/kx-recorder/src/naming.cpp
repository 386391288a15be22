/*
 * Creates one take file per line name, trying numbers 1 to 99 for each name and moving on to the
 * next number only when the name already exists.
 */
#include "kx_recorder/naming.hpp"

#include "kx_proto/recorder_names.hpp"

namespace kx_recorder::naming {

using kx_proto::recorder::RecorderErrorCode;

kx_proto::Result<std::vector<Created>, CreateError> create_take_files(const folder::Folder& folder,
                                                                       std::string_view stamp,
                                                                       const std::vector<std::string>& line_names) {
    std::vector<Created> made;
    for (const std::string& line : line_names) {
        bool done = false;
        for (std::uint32_t n = 1; n <= 99 && !done; ++n) {
            std::string name = kx_proto::recorder::file_name(stamp, line, n);
            auto fd = folder.create_file(name);
            if (fd) {
                made.push_back(Created{std::move(name), std::move(*fd)});
                done = true;
            } else if (!fd.error().already_exists()) {
                std::string msg = "cannot create " + name + ": " + fd.error().message;
                return kx_proto::Err(CreateError{std::move(msg), std::move(made), RecorderErrorCode::IoError});
            }
        }
        // Every number from 1 to 99 was taken for this line; the message names the first of them.
        if (!done) {
            std::string msg = kx_proto::recorder::file_name(stamp, line, 1) + " and the names up to (99) already exist";
            return kx_proto::Err(CreateError{std::move(msg), std::move(made), RecorderErrorCode::NameCollision});
        }
    }
    return made;
}

}  // namespace kx_recorder::naming
