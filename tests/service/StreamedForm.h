#pragma once

// A multipart upload for the service's tests and benchmarks.

#include <httplib.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Posts text fields and one file part as multipart/form-data, streamed from
// the caller's bytes as the socket takes them, as a browser or curl sends an
// upload. Building the whole body first (the library's form items copy a
// 100 MiB file three times, part of it after connecting) kept the connection
// open and silent for longer than the service waits for a request to start,
// and on a busy machine the service rightly closed it.
inline httplib::Result postForm (httplib::Client& c, const char* path,
                                 const std::vector<std::pair<std::string, std::string>>& fields,
                                 const std::string& fileName, const std::string& bytes)
{
    const std::string boundary = "----kestrune-form-5b2c9e";
    std::string head;
    for (const auto& [name, value] : fields)
        head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName
          + "\"\r\nContent-Type: audio/wav\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    const std::string_view pieces[] { head, bytes, tail };
    const size_t total = head.size() + bytes.size() + tail.size();

    return c.Post (path, total,
        [pieces] (size_t offset, size_t, httplib::DataSink& sink)
        {
            for (const auto& piece : pieces)
            {
                if (offset < piece.size())
                    return sink.write (piece.data() + offset, std::min<size_t> (piece.size() - offset, (size_t) 1 << 20));
                offset -= piece.size();
            }
            return false;
        },
        ("multipart/form-data; boundary=" + boundary).c_str());
}
