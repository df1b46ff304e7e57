#pragma once
// The process-wide register of hooks installed when the host interface starts: hook
// objects by ID, and a queue of IDs waiting to be installed. This plugin registers none
// (every feature patches the game directly), so the store stays empty. It is used only
// on the host's loader thread, under the start-up lock, and has no lock of its own.

#include <cstddef>
#include <cstdint>
#include <map>
#include <queue>

namespace REL
{
	class QueuedHook
	{
	public:
		// The state whose hooks get the post-init step.
		static constexpr std::uint32_t post_init_state = 2;

		virtual ~QueuedHook() = default;
		virtual void install() = 0;
		virtual std::uint32_t state() const = 0;
		virtual std::uint64_t trampoline_size() const = 0;
		virtual void post_init() = 0;
	};

	class HookStore
	{
	public:
		static HookStore& get();

		// The store does not own the hook; it must outlive the store's use of it.
		void add(std::uint32_t id, QueuedHook* hook) { _hooks[id] = hook; }
		void enqueue(std::uint32_t id) { _queue.push(id); }

		// Installs the queued hooks in queue order and empties the queue. An ID with no
		// hook registered under it is logged and passed over.
		void Init();

		// Init, then each registered hook whose state is 2 gets its post-init step, in
		// ascending ID order.
		void post_init();

		// What the registered hooks ask of the trampoline, in bytes.
		std::uint64_t trampoline_size() const;

		std::size_t queued() const { return _queue.size(); }

	private:
		std::map<std::uint32_t, QueuedHook*> _hooks;
		std::queue<std::uint32_t> _queue;
	};
}
