#pragma once
// A shell running the real flows beside a fake account service over TLS with a test CA.

#include <memory>

#include "account/tests/fake_service.h"
#include "tray/tests/flows_harness.h"

namespace kv::shell::testing {

class ServiceFlowsShell : public FlowsShell {
 protected:
  static void SetUpTestSuite() { pki = new kv::account::testing::TestPki(); }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }

  void SetUp() override {
    FlowsShell::SetUp();
    service = std::make_unique<kv::account::testing::FakeService>(*pki);
    client_options.ca_pem = pki->ca_pem;
  }

  static inline kv::account::testing::TestPki* pki = nullptr;
  std::unique_ptr<kv::account::testing::FakeService> service;
};

}  // namespace kv::shell::testing
