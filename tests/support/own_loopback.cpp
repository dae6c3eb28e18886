// Linked into each test program that starts the real binary on its fixed
// port: the program's tests run on a loopback of its own where the system
// allows one (network_namespace.h), so that no other copy of the service on
// this machine holds port 8085 meanwhile, nor answers in its place.
#include <gtest/gtest.h>

#include "support/network_namespace.h"

namespace {

class OwnLoopback : public ::testing::Environment {
public:
    void SetUp() override { testing_support::EnterOwnNetworkNamespace(); }
};

[[maybe_unused]] const auto* const ownLoopback =
    ::testing::AddGlobalTestEnvironment(new OwnLoopback);

}  // namespace
