#include "REL/HookStore.h"

namespace REL
{
	HookStore& HookStore::get()
	{
		static HookStore store;
		return store;
	}
	void HookStore::Init() {}
	void HookStore::post_init() { Init(); }
	std::uint64_t HookStore::trampoline_size() const { return 0; }
}
