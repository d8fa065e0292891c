#pragma once

#include <QByteArray>

#include <cstdio>
#include <unistd.h>

// Captures stdout and stderr at descriptor level, where the C libraries under the device write.
class OutputCapture {
public:
    // Without `stdoutToo`, stdout stays the test's own, where its failures are reported.
    explicit OutputCapture(bool stdoutToo = true)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        file_ = std::tmpfile();
        savedOut_ = stdoutToo ? ::dup(STDOUT_FILENO) : -1;
        savedErr_ = ::dup(STDERR_FILENO);
        if (stdoutToo)
            ::dup2(::fileno(file_), STDOUT_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~OutputCapture() { finish(); }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    QByteArray finish()
    {
        if (!file_)
            return text_;
        std::fflush(stdout);
        std::fflush(stderr);
        if (savedOut_ >= 0) {
            ::dup2(savedOut_, STDOUT_FILENO);
            ::close(savedOut_);
        }
        ::dup2(savedErr_, STDERR_FILENO);
        ::close(savedErr_);
        std::rewind(file_);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
            text_.append(buffer, static_cast<qsizetype>(n));
        std::fclose(file_);
        file_ = nullptr;
        return text_;
    }

private:
    std::FILE* file_ = nullptr;
    int savedOut_ = -1;
    int savedErr_ = -1;
    QByteArray text_;
};
