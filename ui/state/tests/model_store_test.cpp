#include "ui/state/model_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesko::ui {
namespace {

struct Model {
    int value = 0;
};

TEST(ModelStore, NotifyInsideUpdateRunsObserversOnceAfterIt) {
    auto e = ModelStore<Model>::create([](std::weak_ptr<ModelStore<Model>>) { return Model{}; });
    std::vector<int> seen;
    Subscription sub = e->observe([&](ModelStore<Model>& m) {
        seen.push_back(m.read().value);
        return true;
    });
    e->update([](Model& m, ModelStore<Model>::Context& cx) {
        m.value = 1;
        cx.notify();
        EXPECT_TRUE(true);
        m.value = 2;
        cx.notify();
    });
    EXPECT_EQ(seen, std::vector<int>{2}) << "observers see the settled value, once";
}

TEST(ModelStore, NotifyInsideObserverIsQueuedNotNested) {
    auto e = ModelStore<Model>::create([](std::weak_ptr<ModelStore<Model>>) { return Model{}; });
    std::vector<std::string> log;
    int depth = 0;
    Subscription a = e->observe([&](ModelStore<Model>& m) {
        ++depth;
        log.push_back("a" + std::to_string(m.read().value) + (depth > 1 ? " nested" : ""));
        if (m.read().value == 1)
            m.update([](Model& v, ModelStore<Model>::Context& cx) {
                v.value = 2;
                cx.notify();
            });
        --depth;
        return true;
    });
    Subscription b = e->observe([&](ModelStore<Model>& m) {
        log.push_back("b" + std::to_string(m.read().value));
        return true;
    });
    e->update([](Model& m, ModelStore<Model>::Context& cx) {
        m.value = 1;
        cx.notify();
    });
    EXPECT_EQ(log, (std::vector<std::string>{"a1", "b2", "a2", "b2"}));
}

TEST(ModelStore, DeferredEffectsRunAfterTheUpdateAndItsNotify) {
    auto e = ModelStore<Model>::create([](std::weak_ptr<ModelStore<Model>>) { return Model{}; });
    std::vector<std::string> log;
    Subscription sub = e->observe([&](ModelStore<Model>&) {
        log.push_back("observer");
        return true;
    });
    e->update([&](Model&, ModelStore<Model>::Context& cx) {
        cx.defer([&] { log.push_back("effect"); });
        cx.notify();
        log.push_back("update end");
    });
    EXPECT_EQ(log, (std::vector<std::string>{"update end", "observer", "effect"}));
}

TEST(ModelStore, ObserverReturningFalseAndDroppedSubscriptionStop) {
    auto e = ModelStore<Model>::create([](std::weak_ptr<ModelStore<Model>>) { return Model{}; });
    int once = 0;
    int kept = 0;
    Subscription a = e->observe([&](ModelStore<Model>&) {
        ++once;
        return false;
    });
    Subscription b = e->observe([&](ModelStore<Model>&) {
        ++kept;
        return true;
    });
    e->notify();
    e->notify();
    EXPECT_EQ(once, 1);
    EXPECT_EQ(kept, 2);
    b.reset();
    e->notify();
    EXPECT_EQ(kept, 2);
    EXPECT_EQ(e->observer_count(), 0u);
}

TEST(ModelStore, CreateHandsOverTheWeakHandle) {
    std::weak_ptr<ModelStore<Model>> self;
    auto e = ModelStore<Model>::create([&](std::weak_ptr<ModelStore<Model>> w) {
        self = w;
        return Model{7};
    });
    EXPECT_EQ(self.lock(), e);
    EXPECT_EQ(e->read().value, 7);
}

}  // namespace
}  // namespace vesko::ui
