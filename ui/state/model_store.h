// The desktop application's model store: one value on the UI thread, changed only inside
// updates, with observers that run after a notify and effects deferred past the update.
//
// Single-threaded: every member is called on the UI thread. Other threads reach the value
// only by posting UiEvents (ui_events.h). A notify inside an update or an observer is queued
// and runs once the outermost update has returned, so observers always see a settled value;
// deferred effects run after the notifications they follow.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vesko::ui {

template <class T>
class ModelStore;

// Keeps an observer registered; dropping it removes the observer.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    ~Subscription() { reset(); }
    void reset() {
        if (cancel_) std::exchange(cancel_, nullptr)();
    }

private:
    std::function<void()> cancel_;
};

template <class T>
class ModelStore : public std::enable_shared_from_this<ModelStore<T>> {
public:
    // What an update gets besides the value: notify and defer on this model store.
    class Context {
    public:
        explicit Context(ModelStore& store) : store_(store) {}
        void notify() { store_.notify(); }
        void defer(std::function<void()> effect) { store_.defer(std::move(effect)); }
        ModelStore& store() { return store_; }
        std::weak_ptr<ModelStore> weak() { return store_.weak_from_this(); }

    private:
        ModelStore& store_;
    };
    // Runs after a notify; returning false unsubscribes it.
    using Observer = std::function<bool(ModelStore&)>;

    // The value is built with a weak handle of the model store being created, so it can hand
    // that handle to whatever must reach it later.
    template <class Make>
    static std::shared_ptr<ModelStore> create(Make&& make) {
        auto store = std::shared_ptr<ModelStore>(new ModelStore());
        store->value_ = std::make_unique<T>(make(std::weak_ptr<ModelStore>(store)));
        return store;
    }

    ModelStore(const ModelStore&) = delete;
    ModelStore& operator=(const ModelStore&) = delete;

    const T& read() const { return *value_; }

    template <class F>
    decltype(auto) update(F&& f) {
        struct Depth {
            ModelStore& e;
            explicit Depth(ModelStore& store) : e(store) { ++e.depth_; }
            ~Depth() {
                if (--e.depth_ == 0) e.settle();
            }
        } depth(*this);
        Context cx(*this);
        return f(*value_, cx);
    }

    void notify() {
        notify_pending_ = true;
        if (depth_ == 0) settle();
    }

    void defer(std::function<void()> effect) {
        effects_.push_back(std::move(effect));
        if (depth_ == 0) settle();
    }

    Subscription observe(Observer observer) {
        const uint64_t id = ++next_observer_id_;
        observers_.emplace_back(id, std::make_shared<Observer>(std::move(observer)));
        return Subscription([weak = this->weak_from_this(), id] {
            if (auto self = weak.lock()) std::erase_if(self->observers_, [&](const auto& o) { return o.first == id; });
        });
    }

    size_t observer_count() const { return observers_.size(); }

private:
    ModelStore() = default;

    // Runs queued notifications, then deferred effects, until neither is left. Reentrant
    // calls (from an observer or an effect) only queue; the outermost loop picks them up.
    void settle() {
        if (settling_) return;
        settling_ = true;
        auto self = this->shared_from_this();  // an effect may drop the last outside handle
        while (true) {
            if (notify_pending_) {
                notify_pending_ = false;
                auto snapshot = observers_;
                for (auto& [id, observer] : snapshot) {
                    if (!std::any_of(observers_.begin(), observers_.end(), [&](auto& o) { return o.first == id; }))
                        continue;
                    if (!(*observer)(*this))
                        std::erase_if(observers_, [&, id = id](const auto& o) { return o.first == id; });
                }
            } else if (!effects_.empty()) {
                auto effect = std::move(effects_.front());
                effects_.pop_front();
                effect();
            } else {
                break;
            }
        }
        settling_ = false;
    }

    std::unique_ptr<T> value_;  // a pointer, so ModelStore<T> can be named while T is incomplete
    int depth_ = 0;
    bool notify_pending_ = false;
    bool settling_ = false;
    std::deque<std::function<void()>> effects_;
    std::vector<std::pair<uint64_t, std::shared_ptr<Observer>>> observers_;
    uint64_t next_observer_id_ = 0;
};

}  // namespace vesko::ui
