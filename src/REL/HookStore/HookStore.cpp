/*
 * Keeps one shared store of hooks, installs those whose IDs were queued and later runs a second
 * step for hooks in the matching state.
 */
#include "REL/HookStore.h"

#include "SFSE/Logger.h"

namespace REL
{
	HookStore& HookStore::get()
	{
		static HookStore store;
		return store;
	}

	void HookStore::Init()
	{
		SFSE::log::debug("Init {} queued hooks", _queue.size());
		// Drains the queue, so a second call installs only what was queued since.
		for (; !_queue.empty(); _queue.pop()) {
			const std::uint32_t id = _queue.front();
			const auto registered = _hooks.find(id);
			if (registered == _hooks.end() || registered->second == nullptr) {
				SFSE::log::error("no hook registered for queued hook ID {}", id);
				continue;
			}
			registered->second->install();
		}
	}

	void HookStore::post_init()
	{
		// Installs what is still queued before any state is tested.
		Init();
		for (const auto& [id, hook] : _hooks) {
			if (hook != nullptr && hook->state() == QueuedHook::post_init_state) {
				hook->post_init();
			}
		}
	}

	std::uint64_t HookStore::trampoline_size() const
	{
		std::uint64_t total = 0;
		for (const auto& [id, hook] : _hooks) {
			if (hook != nullptr) {
				total += hook->trampoline_size();
			}
		}
		return total;
	}
}
