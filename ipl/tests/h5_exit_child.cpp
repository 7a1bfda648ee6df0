// Test child: queues writes on the HDF5 thread behind a slow item and leaves main at once.
//   kz_h5_exit_child exit <file>      returns from main with the writes still queued
//   kz_h5_exit_child shutdown <file>  shuts the HDF5 thread down, then closes the dataset itself
#include "kz/h5_dataset.h"
#include "kz/h5_file.h"
#include "kz/h5_thread.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        return 2;
    }
    const bool shutdown = std::strcmp(argv[1], "shutdown") == 0;
    auto file = kz::H5File::Open(argv[2]);
    auto dataset = std::make_shared<kz::H5Dataset>();
    kz::H5Call([&] { dataset->OpenOrCreate(file, "/rows", 64, &kz::H5Type<uint64_t>::Get); });
    file.reset(); // the dataset keeps the file

    kz::H5Post([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    for (uint64_t batch = 0; batch < 50; ++batch) {
        std::vector<uint64_t> rows(10);
        for (uint64_t i = 0; i < rows.size(); ++i) {
            rows[i] = (batch * 10 + i) * 3;
        }
        kz::H5Post([dataset, batch, rows = std::move(rows)] {
            dataset->Extend(batch * 10 + rows.size());
            dataset->Write(batch * 10, rows.data(), rows.size());
        });
    }
    if (shutdown) {
        kz::ShutdownH5Thread();
        kz::H5Call([&] { dataset->Close(); });
        return 0;
    }
    // The last reference to the dataset, and through it to the file, goes with this item.
    kz::H5Post([dataset = std::move(dataset)] { dataset->Close(); });
    return 0;
}
