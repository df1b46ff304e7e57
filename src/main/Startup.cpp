// Start-up wiring: the one place that knows both the host interface and the game
// binding. The host layer (SFSE/API) learns what the host offers; the game binding
// (REL) knows nothing of the host; this unit hands the host's trampoline pool to the
// default trampoline and runs the hook store, under the host interface's lock.

#include <windows.h>

#include "Platform/Once.h"
#include "REL/HookStore.h"
#include "REL/Trampoline.h"
#include "SFSE/Interfaces.h"

namespace SFSE
{
	namespace
	{
		// Gives the default trampoline its block: from the host's pool when it offers
		// one, else reserved near the game's code.
		void setup_trampoline(Impl::API& api)
		{
			std::uint64_t size = api.options.trampolineSize;
			if (size == 0) {
				size = REL::HookStore::get().trampoline_size();
			}
			if (api.trampolineInterface == nullptr) {
				return;
			}
			auto& trampoline = REL::default_trampoline();
			if (void* block = api.trampolineInterface->allocateFromBranchPool(api.pluginHandle, size); block != nullptr) {
				trampoline.adopt(block, static_cast<std::size_t>(size), {});
				return;
			}
			trampoline.create(static_cast<std::size_t>(size));
		}
	}

	void Initialize(const LoadInterface* load, InitOptions options)
	{
		static INIT_ONCE guard = INIT_ONCE_STATIC_INIT;
		Platform::once(guard, [&] {
			Impl::API::Connect(load, options);

			auto& api = Impl::API::get();
			const std::scoped_lock hold(api.lock);
			if (api.options.trampoline) {
				static INIT_ONCE trampoline = INIT_ONCE_STATIC_INIT;
				Platform::once(trampoline, [&] { setup_trampoline(api); });
			}
			if (api.options.hook) {
				REL::HookStore::get().post_init();
			}
		});
	}
}
