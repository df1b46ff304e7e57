#pragma once
// The process-wide register of hooks installed when the host interface starts. This
// plugin registers none (every feature patches the game directly), so the store stays
// empty; it is used only on the host's loader thread, under the start-up lock.

#include <cstdint>
#include <map>
#include <queue>

namespace REL
{
	class QueuedHook
	{
	public:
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

		void add(std::uint32_t id, QueuedHook* hook) { _hooks[id] = hook; }
		void enqueue(std::uint32_t id) { _queue.push(id); }

		// Installs the queued hooks in queue order.
		void Init();

		// Init, then each registered hook whose state is 2 gets its post-init step.
		void post_init();

		// What the registered hooks ask of the trampoline, in bytes.
		std::uint64_t trampoline_size() const;

		std::size_t queued() const { return _queue.size(); }

	private:
		std::map<std::uint32_t, QueuedHook*> _hooks;
		std::queue<std::uint32_t> _queue;
	};
}
