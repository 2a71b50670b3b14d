#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/camerasystem/host/Outlet.h"
#include "platform/camerasystem/host/ProviderRegistry.h"
#include "tests/support/TestSupport.h"

namespace {

// What the outlets did, in order: "<name> starts for <provider>" and
// "<name> stops for <provider>".
class Journal {
 public:
  void note(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Everything noted since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct Provider {
  Ref<testing_support::PermissiveSource> source = makeRef<testing_support::PermissiveSource>();
  Ref<DispatchQueue> queue = dispatch_queue_create("test.provider", DISPATCH_QUEUE_SERIAL);
  Ref<CMIOExtensionProvider> provider = CMIOExtensionProvider::initWithSource(source, queue.get());
  std::string label;
};

class TestOutlet final : public cmio::Outlet {
 public:
  TestOutlet(std::string name, std::string provider, Journal& journal)
      : name_(std::move(name)), provider_(std::move(provider)), journal_(journal) {}
  ~TestOutlet() override { journal_.note(name_ + " stops for " + provider_); }
  std::string_view name() const override { return name_; }

 private:
  std::string name_;
  std::string provider_;
  Journal& journal_;
};

// A factory for outlets called `name`; one that cannot run here returns null.
cmio::OutletFactory testOutlet(std::string name, bool runsHere, Journal& journal,
                               const std::vector<Provider*>& providers) {
  return [=, &journal](Ref<cmio::ProviderHost> host) -> std::unique_ptr<cmio::Outlet> {
    std::string label = "?";
    for (const Provider* candidate : providers) {
      if (candidate->provider.get() == host->provider()) label = candidate->label;
    }
    journal.note(name + " starts for " + label);
    if (!runsHere) return nullptr;
    return std::make_unique<TestOutlet>(name, label, journal);
  };
}

// Whichever outlet cannot run here, the others start in the list's order,
// once for each provider, and stop in the reverse order.
TEST(ProviderRegistry, StartsEveryOutletOncePerProviderAndStopsThemInReverse) {
  const std::vector<std::string> names = {"socket", "node", "loopback"};
  for (std::optional<size_t> failing : {std::optional<size_t>(), std::optional<size_t>(0),
                                        std::optional<size_t>(1), std::optional<size_t>(2)}) {
    SCOPED_TRACE(failing ? "without " + names[*failing] : "all run");
    Provider first{.label = "first"};
    Provider second{.label = "second"};
    const std::vector<Provider*> providers = {&first, &second};
    Journal journal;
    std::vector<cmio::OutletFactory> factories;
    for (size_t i = 0; i < names.size(); ++i) {
      factories.push_back(testOutlet(names[i], failing != i, journal, providers));
    }
    auto expected = [&](const std::string& provider, bool starting) {
      std::vector<std::string> lines;
      for (size_t i = 0; i < names.size(); ++i) {
        if (starting) {
          lines.push_back(names[i] + " starts for " + provider);
        } else if (failing != names.size() - 1 - i) {
          lines.push_back(names[names.size() - 1 - i] + " stops for " + provider);
        }
      }
      return lines;
    };
    {
      cmio::ProviderRegistry registry(factories);
      registry.start(first.provider.get());
      registry.start(first.provider.get());
      EXPECT_EQ(journal.take(), expected("first", true)) << "a served provider is not started again";
      registry.start(second.provider.get());
      EXPECT_EQ(journal.take(), expected("second", true));

      Ref<cmio::ProviderHost> host = registry.runningHost(first.provider.get());
      ASSERT_TRUE(host);
      EXPECT_EQ(host->provider(), first.provider.get());

      registry.stop(first.provider.get());
      EXPECT_EQ(journal.take(), expected("first", false));
      EXPECT_FALSE(registry.runningHost(first.provider.get()));
      EXPECT_TRUE(registry.runningHost(second.provider.get()));
      registry.stop(first.provider.get());
      EXPECT_TRUE(journal.take().empty()) << "a provider no longer served has nothing to stop";
    }
    EXPECT_EQ(journal.take(), expected("second", false)) << "the registry stops what it still serves as it ends";
  }
}

// What an outlet that asks the registry for its provider's host as it ends
// was told; the question runs on a thread of its own, so a lock the registry
// still holds shows as no answer rather than as a hang.
struct Asked {
  cmio::ProviderRegistry* registry = nullptr;
  std::string answer;
  std::thread asker;
};

class AskingOutlet final : public cmio::Outlet {
 public:
  AskingOutlet(Asked& asked, CMIOExtensionProvider* provider) : asked_(asked), provider_(provider) {}
  ~AskingOutlet() override {
    std::promise<bool> listed;
    std::future<bool> reply = listed.get_future();
    asked_.asker = std::thread([registry = asked_.registry, provider = provider_, listed = std::move(listed)]() mutable {
      listed.set_value(registry->runningHost(provider) != nullptr);
    });
    if (reply.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      asked_.answer = "the registry's lock is held";
    } else {
      asked_.answer = reply.get() ? "still listed" : "not listed";
    }
  }
  std::string_view name() const override { return "asking"; }

 private:
  Asked& asked_;
  CMIOExtensionProvider* provider_;
};

// An outlet that ends may ask the registry about hosts (or wait for a thread
// that does): the registry stops it without holding its lock, and the
// provider is no longer listed by then.
TEST(ProviderRegistry, StopsOutletsOutsideItsLock) {
  Provider served;
  Asked asked;
  cmio::ProviderRegistry registry({[&](Ref<cmio::ProviderHost> host) -> std::unique_ptr<cmio::Outlet> {
    return std::make_unique<AskingOutlet>(asked, host->provider());
  }});
  asked.registry = &registry;
  registry.start(served.provider.get());
  registry.stop(served.provider.get());
  ASSERT_TRUE(asked.asker.joinable());
  asked.asker.join();
  EXPECT_EQ(asked.answer, "not listed");
}

}  // namespace
