// Test child: records into a file while the disk "fills up" and is freed again: writes beyond a
// file-size limit fail until the child lifts the limit, once it has seen the file marked failed. Every
// 50 items the columns hand over their rows and the file is flushed.
//   kz_h5_full_disk_child <file> <limit bytes> <items>
// Prints "failed: <first failure>" and exits with 3 when the file was marked failed, 0 otherwise.
#include "kz/h5_appender.h"
#include "kz/h5_blob_appender.h"
#include "kz/h5_list_appender.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

int main(int argc, char** argv)
{
    if (argc != 4) {
        return 2;
    }
    rlimit limit{std::strtoull(argv[2], nullptr, 10), RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        return 2;
    }
    std::signal(SIGXFSZ, SIG_IGN); // writes beyond the limit fail with EFBIG instead
    const uint64_t items = std::strtoull(argv[3], nullptr, 10);

    auto file = kz::H5File::Open(argv[1]);
    {
        kz::H5Appender<uint64_t> ids(file, "/frame/id", 256);
        kz::H5Appender<double> halves(file, "/frame/half", 256);
        kz::H5ListAppender<uint8_t> lists(file, "/patch/data", 4096, 256);
        kz::H5BlobAppender<uint8_t> blobs(file, "/frame/frame", 64 << 10, 256);
        for (uint64_t i = 0; i < items; ++i) {
            ids.Append(i);
            halves.Append(static_cast<double>(i) / 2);
            const std::vector<uint8_t> list(i % 50, static_cast<uint8_t>(i % 251));
            lists.Append(list.data(), list.size());
            blobs.Append(std::make_shared<std::vector<uint8_t>>(10000 + i % 7, static_cast<uint8_t>(i % 251)));
            // A flush point every 50 items, as a recording makes them.
            if (i % 50 == 49) {
                ids.HandOver();
                halves.HandOver();
                lists.HandOver();
                blobs.HandOver();
                kz::H5Call([&] { file->Flush(); });
            }
            if (i % 50 == 49 && limit.rlim_cur != RLIM_INFINITY) {
                if (file->HasFailed()) {
                    limit.rlim_cur = RLIM_INFINITY; // space is free again; recording goes on
                    setrlimit(RLIMIT_FSIZE, &limit);
                }
            }
        }
    }
    if (file->HasFailed()) {
        std::printf("failed: %s\n", file->GetFailure().c_str());
        return 3;
    }
    return 0;
}
