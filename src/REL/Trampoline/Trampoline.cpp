#include "REL/Trampoline.h"

namespace REL
{
	void Trampoline::create(std::size_t) {}
	void Trampoline::adopt(void* block, std::size_t size, release_action release)
	{
		reset();
		_release = std::move(release);
		_block = block;
		_capacity = size;
		_used = 0;
	}
	void Trampoline::reset()
	{
		if (_block != nullptr && _release) {
			_release(_block, _capacity);
		}
		_thunks.clear();
		_block = nullptr;
		_capacity = 0;
		_used = 0;
	}
	void* Trampoline::allocate(std::size_t) { return nullptr; }
	void* Trampoline::make_thunk(std::uintptr_t) { return nullptr; }
	void Trampoline::stats() const {}

	Trampoline& default_trampoline()
	{
		static Trampoline trampoline("Default Trampoline");
		return trampoline;
	}
}
