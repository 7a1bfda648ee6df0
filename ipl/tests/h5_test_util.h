#pragma once

// Helpers of the recording tests.

#include "kz/h5_dataset.h"
#include "kz/h5_file.h"
#include "kz/h5_thread.h"
#include "kz/h5_type.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kz::testing {

// A fresh folder for this test's files (inside the process's temporary root).
std::filesystem::path TestDir();
// Waits until everything queued on the HDF5 thread so far (error walks included) has run.
void DrainH5();

struct CommandResult {
    int status = -1; // exit status, or -1 when the command did not exit normally
    std::string out; // standard output
};
// Bytes this process has handed to write calls so far ("wchar" of /proc/self/io).
uint64_t BytesWritten();

// Runs a shell command, capturing its standard output.
CommandResult RunCommand(const std::string& command);
// Runs a Python snippet with Debian's python3 (file locking off, so it can read files this process
// holds open); the snippet gets the path as sys.argv[1].
CommandResult RunPython(const std::string& code, const std::filesystem::path& path);
// Runs the recording checker on the file: status 0 and "ok: ..." when it passes, status 1 and
// "FAIL [invariant]: ..." when it does not. With frames, checks only the first frames frames and the
// patches and particles of those (a recording that did not end normally): they must be whole.
CommandResult CheckRecording(const std::filesystem::path& path, std::optional<uint64_t> frames = std::nullopt);

// Every row of a dataset of the file. A missing dataset fails the test (and gives no row); nothing is
// created in the file.
template <class T>
std::vector<T> Rows(const std::shared_ptr<H5File>& file, const std::string& name)
{
    std::optional<std::vector<T>> rows = H5Call([&]() -> std::optional<std::vector<T>> {
        if (!file->Exists(name)) {
            return std::nullopt;
        }
        std::vector<T> read;
        H5Dataset dataset;
        dataset.OpenOrCreate(file, name, 1, &H5Type<T>::Get);
        dataset.Read(0, dataset.GetRows(), [&](std::size_t n) {
            read.resize(n);
            return read.data();
        });
        dataset.Close();
        return read;
    });
    if (!rows) {
        ADD_FAILURE() << "dataset " << name << " is missing from " << file->GetPath();
        return {};
    }
    return std::move(*rows);
}

} // namespace kz::testing
