#pragma once
// A small block of executable memory within reach of the game's code, handed out as
// 14-byte absolute-jump thunks ("FF 25 00000000" then the destination). A patched
// 5-byte call or jump in the game points at a thunk; the thunk jumps on to the plugin.
//
// The plugin uses one, the default trampoline: it gets its block once at load (from the
// host's pool, or reserved near the end of the game's .text) and hands out thunks while
// features install, all on one thread. It has no lock of its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace REL
{
	class Trampoline
	{
	public:
		using release_action = std::function<void(void* block, std::size_t capacity)>;

		explicit Trampoline(std::string name) : _name(std::move(name)) {}
		~Trampoline() { reset(); }

		Trampoline(const Trampoline&) = delete;
		Trampoline& operator=(const Trampoline&) = delete;

		// Reserves `size` bytes near the end of the game's .text and adopts them with a
		// release action that frees them. Fatal on failure.
		void create(std::size_t size);

		// Takes `block` (filled with 0xCC first) after a reset. `release` frees it at the
		// next reset; empty for memory the plugin does not own, such as the host's pool.
		void adopt(void* block, std::size_t size, release_action release);

		// Releases the block through its release action, if any, and forgets every thunk.
		void reset();

		// The next `size` bytes of the block; fatal when fewer are free.
		void* allocate(std::size_t size);

		// The thunk that jumps to `destination`; one per destination.
		void* make_thunk(std::uintptr_t destination);

		template <class F>
			requires std::is_function_v<F>
		void* make_thunk(F* function)
		{
			return make_thunk(reinterpret_cast<std::uintptr_t>(function));
		}

		// Logs "{name} => {used}B / {capacity}B ({percent}%)" at debug level.
		void stats() const;

		const std::string& name() const { return _name; }
		void* block() const { return _block; }
		std::size_t capacity() const { return _capacity; }
		std::size_t used() const { return _used; }
		std::size_t free_size() const { return _capacity - _used; }

	private:
		std::map<std::uintptr_t, void*> _thunks;
		std::string _name;
		release_action _release;
		void* _block = nullptr;
		std::size_t _capacity = 0;
		std::size_t _used = 0;
	};

	// The process-wide "Default Trampoline", created empty on first use.
	Trampoline& default_trampoline();

	namespace Impl
	{
		// Reserves and commits `size` bytes of executable memory within +-2 GiB of
		// `target`: the lowest fitting free region of the window. Null when none fits or
		// the address space cannot be walked.
		void* AllocTrampoline(std::size_t size, std::uintptr_t target);
	}
}
