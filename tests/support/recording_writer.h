// A ResponseWriter test double that keeps what a handler did.
#pragma once

#include <string>
#include <vector>

#include "platform/http/http.h"

namespace testing_support {

class RecordingWriter final : public platform::ResponseWriter {
public:
    platform::HeaderMap& Header() override { return header; }
    void WriteHeader(int code) override { statusCalls.push_back(code); }
    platform::WriteResult Write(std::string_view bytes) override {
        body.append(bytes);
        ++writes;
        return {bytes.size(), {}};
    }

    platform::HeaderMap header;
    std::vector<int> statusCalls;
    std::string body;
    int writes = 0;
};

}  // namespace testing_support
