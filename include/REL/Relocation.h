#pragma once
// Game addresses from Address Library IDs, and the three ways the plugin changes game
// memory: the guarded write, the virtual-table slot swap and the rewrite of a 5-byte
// relative call or jump.
//
// Resolve per site, on first use. A hook body or an install keeps the address it needs
// in a static of its own; C++ initialises it once, thread-safely, and later runs read it
// without a lock:
//
//     static const auto make = REL::id_function<MakeString*>(Game::HostString::make);
//     static const auto table = REL::id_address(Game::playerTable);
//
// A call site rewritten at install is resolved right there and not kept:
//
//     const auto site = REL::id_address(66511, 0xB9);
//
// Features do not write through the primitives below directly: they gather their
// patches in a `REL::PatchBatch` (PatchBatch.h), which recognises every slot and site
// first and writes nothing it does not recognise. The primitives write what they are
// told, where they are told.
//
// Patches are written without a lock, once per site, by one install; game threads may
// be running through the very slot or site at that moment. A slot reaches them in one
// aligned store; code changes only while they are stopped. A rewrite that keeps the
// opcode changes only the displacement. Patches are never undone.
// Forward pointers are atomics: stored (release) before the patch that publishes them,
// loaded (acquire) by the replacement that calls through them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "REL/PatchCheck.h"

namespace REL
{

	// The game module's base + the Address Library offset of `id` + `displacement`.
	// An ID without an offset ends the process with the Address Library's report.
	std::uintptr_t id_address(std::uint64_t id, std::ptrdiff_t displacement = 0);

	// A game function by its ID. Its address must lie in the game's code: an Address
	// Library entry that leads anywhere else ends the process with a report naming the
	// ID, never with a call into data.
	std::uintptr_t id_code(std::uint64_t id);

	template <class T>
		requires std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>
	T id_function(std::uint64_t id)
	{
		return reinterpret_cast<T>(id_code(id));
	}

	// The loaded game module as the patch checks see it: its sections from its own
	// headers, and what lies outside it.
	const check::GameImage& game_image();

	// Copies `count` bytes to `destination` with the page made writable for the copy
	// and its protection put back after it. The bytes may be code that game threads run,
	// so every other thread of the process is stopped around the copy, none inside the
	// bytes (REL/CodeWrite.h). Empty when written; otherwise nothing was written and the
	// refusal says why: the page could not be made writable, or the threads could not be
	// stopped outside the bytes.
	[[nodiscard]] std::optional<check::WriteRefusal> guarded_write(std::uintptr_t destination, const void* source,
		std::size_t count);

	// What a slot swap or a call rewrite found in place, and, when it wrote nothing, why.
	template <class T>
	struct Patched
	{
		T displaced{};
		std::optional<check::WriteRefusal> refusal;

		explicit operator bool() const { return !refusal; }
	};

	namespace Impl
	{
		template <class T>
		concept address_like = std::is_integral_v<T> || std::is_pointer_v<T>;

		template <address_like T>
		std::uintptr_t to_address(T value)
		{
			if constexpr (std::is_pointer_v<T>) {
				return reinterpret_cast<std::uintptr_t>(value);
			} else {
				return static_cast<std::uintptr_t>(value);
			}
		}

		template <address_like T>
		T from_address(std::uintptr_t address)
		{
			if constexpr (std::is_pointer_v<T>) {
				return reinterpret_cast<T>(address);
			} else {
				return static_cast<T>(address);
			}
		}

		// The caller's forward pointer, whatever its type: stored with release order so
		// that the thread that reaches the replacement next sees it.
		class ForwardRef
		{
		public:
			ForwardRef() = default;
			ForwardRef(std::nullptr_t) {}

			template <address_like T>
				requires(sizeof(T) == 8)
			ForwardRef(std::atomic<T>* location) :
				_location(location),
				_store([](void* at, std::uintptr_t value) {
					static_cast<std::atomic<T>*>(at)->store(from_address<T>(value), std::memory_order_release);
				})
			{}

			explicit operator bool() const { return _location != nullptr; }

			void store(std::uintptr_t value) const
			{
				if (_location != nullptr) {
					_store(_location, value);
				}
			}

		private:
			void* _location = nullptr;
			void (*_store)(void*, std::uintptr_t) = nullptr;
		};

		// The displacement of a rel32 at `site` to `target`. A target out of its reach ends
		// the process with a report rather than a jump to the wrong place.
		std::int32_t reachable_displacement(std::uintptr_t site, std::uintptr_t target);

		Patched<std::uintptr_t> swap_table_slot(std::uintptr_t table, std::size_t index, std::uintptr_t replacement,
			ForwardRef forward);
		Patched<std::uintptr_t> patch_rel32(std::uintptr_t site, std::uint8_t opcode, std::uintptr_t target,
			ForwardRef forward);

		template <class T>
		Patched<T> patched_as(const Patched<std::uintptr_t>& patched)
		{
			return { from_address<T>(patched.displaced), patched.refusal };
		}
	}

	// Replaces slot `index` of the virtual table at `table` (table + 8 * index) with
	// `replacement` and returns what the slot held. That pointer is stored in `*forward`
	// first, so a game thread that reaches the replacement at once finds it set. The slot
	// is data that threads load: it changes in one aligned 8-byte store, with the game's
	// threads running. When the slot cannot be written it keeps its pointer, which is
	// still what is returned, with the refusal.
	template <class Forward = std::uintptr_t, Impl::address_like Replacement>
		requires Impl::address_like<Forward> && (sizeof(Forward) == 8)
	[[nodiscard]] Patched<Forward> swap_table_slot(std::uintptr_t table, std::size_t index, Replacement replacement,
		std::atomic<Forward>* forward = nullptr)
	{
		return Impl::patched_as<Forward>(Impl::swap_table_slot(table, index, Impl::to_address(replacement), forward));
	}

	// Rewrites the 5-byte relative call (0xE8) or jump (0xE9) at `site` to land on
	// `target` and returns where it landed before: site + 5 + its old displacement.
	// That target is stored in `*forward` first. The bytes change with every other
	// thread stopped outside the instruction (REL/CodeWrite.h). When the site cannot be
	// written it keeps its bytes, and the target returned is still the one in place,
	// with the refusal. A target out of a 32-bit displacement's reach of site + 5 ends
	// the process with a report rather than writing a jump to the wrong place.
	template <class Forward = std::uintptr_t, Impl::address_like Target>
		requires Impl::address_like<Forward> && (sizeof(Forward) == 8)
	[[nodiscard]] Patched<Forward> patch_rel32(std::uintptr_t site, std::uint8_t opcode, Target target,
		std::atomic<Forward>* forward = nullptr)
	{
		return Impl::patched_as<Forward>(Impl::patch_rel32(site, opcode, Impl::to_address(target), forward));
	}
}
