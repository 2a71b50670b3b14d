// The addon's registration as node reads it, checked without node: both
// builds are loaded into this process (each napi_* call is bound lazily, on
// first use, and none is made here) and asked which Node-API version they
// declare. Node reads the same function before it registers the module.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>

namespace {

TEST(BridgeModule, DeclaresNodeApiVersionEight) {
  for (const char* addon : {ORVANTA_BRIDGE_ADDON, ORVANTA_BRIDGE_TESTING_ADDON}) {
    SCOPED_TRACE(addon);
    void* module = ::dlopen(addon, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    void* symbol = ::dlsym(module, "node_api_module_get_api_version_v1");
    ASSERT_NE(symbol, nullptr) << ::dlerror();
    auto declaredVersion = reinterpret_cast<int32_t (*)()>(symbol);
    EXPECT_EQ(declaredVersion(), 8);
    EXPECT_NE(::dlsym(module, "napi_register_module_v1"), nullptr);
    // Never unloaded, as in node: unmapping its statics would orphan what
    // their constructors allocated, which LeakSanitizer reports.
  }
}

}  // namespace
