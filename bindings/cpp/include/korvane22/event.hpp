// Events: objects that hold any number of handlers and call them, in the
// order they were added, when the event is raised.
//
//   Event<S, P>     raised with a sender and a payload: handlers void(S &, const P &)
//   SimpleEvent<S>  raised with a sender alone:           handlers void(S &)
//   StaticEvent<P>  raised with a payload alone:          handlers void(const P &)
//
// addHandler gives back a Handler, the token that removes that very handler
// again (Handler::remove or removeHandler), compared by identity. A handler
// may also be a method of a target object held by shared_ptr: the event
// keeps only a weak reference to the target, and skips the handler once
// the target is gone (it stays in the list until removed).
//
// Raising works over a snapshot of the handler list: a handler added during
// a raise first runs at the next raise, and one removed during a raise may
// still run in that raise if it comes later in the snapshot. The list is
// replaced as a whole under a mutex that is held only to take a snapshot or
// to replace the list, never while handlers run, so handlers may be added
// and removed on any thread while a library thread raises the event.
//
// A handler record refers to its event weakly: the event's list holds the
// records, a record never keeps its event alive, and Handler::remove does
// nothing once the event is gone.
//
// Handlers are expected not to throw. The binding's native handlers catch
// anything that escapes a raise, so that nothing unwinds into the C
// library; the rest of that raise's handlers are then skipped.
#ifndef KORVANE22_EVENT_HPP
#define KORVANE22_EVENT_HPP

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace korvane22 {

namespace detail {

// What a Handler token points to: one handler record of some event.
class HandlerRecord {
  public:
	virtual ~HandlerRecord() = default;
	// Takes the record out of its event's list; nothing once the event is
	// gone or the record already out.
	virtual void remove() = 0;
};

} // namespace detail

// The token of one added handler.
class Handler {
  public:
	Handler() = default;
	explicit Handler(std::shared_ptr<detail::HandlerRecord> record) : record_(std::move(record)) {}

	// Stops this handler (only this one).
	void remove() const {
		if (record_ != nullptr)
			record_->remove();
	}
	// Whether this token names a handler at all.
	explicit operator bool() const noexcept { return record_ != nullptr; }
	bool operator==(const Handler &other) const noexcept { return record_ == other.record_; }

	const detail::HandlerRecord *record() const noexcept { return record_.get(); }

  private:
	std::shared_ptr<detail::HandlerRecord> record_;
};

namespace detail {

// The handler list of an event, raised with Args. Owned by its event
// through a shared_ptr, so that records can refer to it weakly.
template <class... Args>
class HandlerList : public std::enable_shared_from_this<HandlerList<Args...>> {
  public:
	using Call = std::function<void(Args...)>;

	class Record : public HandlerRecord {
	  public:
		Record(std::weak_ptr<HandlerList> list, Call call) : list_(std::move(list)), call_(std::move(call)) {}
		void remove() override {
			if (auto list = list_.lock())
				list->erase(this);
		}
		void invoke(Args... args) const { call_(std::forward<Args>(args)...); }

	  private:
		std::weak_ptr<HandlerList> list_;
		Call call_;
	};

	using List = std::vector<std::shared_ptr<Record>>;

	Handler add(Call call) {
		auto record = std::make_shared<Record>(this->weak_from_this(), std::move(call));
		std::lock_guard<std::mutex> hold(mutex_);
		auto next = std::make_shared<List>(*list_);
		next->push_back(record);
		list_ = std::move(next);
		return Handler(record);
	}

	void erase(const HandlerRecord *record) {
		std::lock_guard<std::mutex> hold(mutex_);
		auto next = std::make_shared<List>();
		next->reserve(list_->size());
		for (const auto &r : *list_) {
			if (r.get() != record)
				next->push_back(r);
		}
		if (next->size() != list_->size())
			list_ = std::move(next);
	}

	void clear() {
		std::lock_guard<std::mutex> hold(mutex_);
		list_ = std::make_shared<List>();
	}

	std::shared_ptr<const List> snapshot() const {
		std::lock_guard<std::mutex> hold(mutex_);
		return list_;
	}

	void raise(Args... args) const {
		const auto list = snapshot();
		for (const auto &record : *list)
			record->invoke(args...);
	}

  private:
	mutable std::mutex mutex_;
	std::shared_ptr<const List> list_ = std::make_shared<List>();
};

// What the three event kinds share; Args are the arguments of a raise.
template <class... Args>
class EventBase {
  public:
	EventBase() : list_(std::make_shared<HandlerList<Args...>>()) {}
	EventBase(const EventBase &) = delete;
	EventBase &operator=(const EventBase &) = delete;

	// Appends a handler; the same callable added twice runs twice.
	Handler addHandler(std::function<void(Args...)> handler) { return list_->add(std::move(handler)); }

	// Appends a target-action handler: method (a member function pointer, or
	// any callable taking T & first) is called on the target while it lives.
	// The event holds the target weakly.
	template <class T, class Method>
	Handler addHandler(const std::shared_ptr<T> &target, Method method) {
		std::weak_ptr<T> weak = target;
		return list_->add([weak, method](Args... args) {
			if (auto t = weak.lock())
				std::invoke(method, *t, std::forward<Args>(args)...);
		});
	}

	// Removes that very handler; a Handler of another event changes nothing.
	void removeHandler(const Handler &handler) {
		if (handler)
			list_->erase(handler.record());
	}
	void removeAllHandlers() { list_->clear(); }

	// The handlers in the order they run.
	std::vector<Handler> eventHandlers() const {
		std::vector<Handler> out;
		for (const auto &r : *list_->snapshot())
			out.emplace_back(r);
		return out;
	}

  protected:
	void raiseWith(Args... args) const { list_->raise(std::forward<Args>(args)...); }

  private:
	std::shared_ptr<HandlerList<Args...>> list_;
};

} // namespace detail

// An event with a sender of type S and a payload of type P.
template <class S, class P>
class Event : public detail::EventBase<S &, const P &> {
  public:
	using Sender = S;
	using Payload = P;
	void raise(S &sender, const P &payload) const { this->raiseWith(sender, payload); }
};

// An event with a sender of type S and no payload.
template <class S>
class SimpleEvent : public detail::EventBase<S &> {
  public:
	using Sender = S;
	void raise(S &sender) const { this->raiseWith(sender); }
};

// An event of no object, with a payload of type P. Its constructor runs the
// set-up callable once, before it returns, and does not keep it.
template <class P>
class StaticEvent : public detail::EventBase<const P &> {
  public:
	using Payload = P;
	explicit StaticEvent(const std::function<void()> &cinit) {
		if (cinit)
			cinit();
	}
	void raise(const P &payload) const { this->raiseWith(payload); }
};

} // namespace korvane22

#endif // KORVANE22_EVENT_HPP
