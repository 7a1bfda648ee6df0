/*
 * Makes the tests' file folders, waits for the HDF5 thread and runs outside programs on recorded
 * files. RunPython and CheckRecording only put together a command line and leave running it to
 * RunCommand, which collects standard output and the exit status. Both switch HDF5's file locking
 * off for the program they start.
 */
#include "h5_test_util.h"

#include "kz/h5_thread.h"
#include "kz/testing/test_env.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace kz::testing {

namespace fs = std::filesystem;

fs::path TestDir()
{
    static std::atomic<int> count{0};
    fs::path dir = InstallRoot() / "h5" / std::to_string(count++);
    fs::create_directories(dir);
    return dir;
}

void DrainH5()
{
    // Two rounds: the first lets items queued so far run, including error walks they queued.
    H5Call([] {});
    H5Call([] {});
}

uint64_t BytesWritten()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    // Reads pairs of a name with its colon and a number; the loop ends at the first text that is
    // no such pair, and the result is then 0.
    while (io >> key >> value) {
        if (key == "wchar:") {
            return value;
        }
    }
    return 0;
}

CommandResult RunCommand(const std::string& command)
{
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return result;
    }
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        result.out.append(buffer, n);
    }
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

CommandResult RunPython(const std::string& code, const fs::path& path)
{
    const fs::path script = TestDir() / "check.py";
    // The unnamed stream is destroyed at the end of this statement, so the script is flushed and
    // closed before python starts.
    std::ofstream(script) << code;
    return RunCommand("HDF5_USE_FILE_LOCKING=FALSE " KZ_PYTHON3 " '" + script.string() + "' '" + path.string() +
                      "'");
}

CommandResult CheckRecording(const fs::path& path, std::optional<uint64_t> frames)
{
    return RunCommand("HDF5_USE_FILE_LOCKING=FALSE " KZ_PYTHON3 " '" KZ_IPL_TEST_DIR "/check_recording.py' '" +
                      path.string() + "'" + (frames ? " --frames " + std::to_string(*frames) : std::string()));
}

} // namespace kz::testing
