/*
 * Puts a feature's hooks into the running game, unit by unit, so that a unit is either written
 * whole or left alone. Construction resolves every listed place to an address, bind attaches a
 * replacement to a place, and commit checks the units, unlocks their pages together and writes
 * them. Every place must be bound before commit, which otherwise ends the game. Addresses and
 * hooks lie in flat arrays in list order, and _first tells where each unit begins in them.
 */
#include "REL/PatchBatch.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <type_traits>

#include <windows.h>

#include "REL/CodeWrite.h"
#include "REL/PatchCheck.h"
#include "REL/PatchMath.h"
#include "SFSE/Logger.h"

namespace REL
{
	namespace
	{
		std::uintptr_t page_size()
		{
			static const std::uintptr_t size = [] {
				SYSTEM_INFO info{};
				::GetSystemInfo(&info);
				return static_cast<std::uintptr_t>(info.dwPageSize);
			}();
			return size;
		}

		// Rounds down to the start of the page: with pages of 0x1000 bytes, 0x140001234 gives
		// 0x140001000.
		std::uintptr_t page_of(std::uintptr_t address)
		{
			return address - address % page_size();
		}

		std::uintptr_t slot_of(std::uintptr_t table, std::size_t index)
		{
			return table + sizeof(std::uintptr_t) * index;
		}
	}

	// The pages of a batch, each made writable once for all of its patches. A page
	// that cannot be made writable is remembered with the error Windows gave.
	class PatchBatch::WritablePages
	{
	public:
		void add(Impl::CodeRange range)
		{
			// A range that crosses a boundary adds both pages: eight bytes at 0x1FFC add 0x1000
			// and 0x2000 when pages are 0x1000 bytes. Repeats are left for unlock to remove.
			for (auto page = page_of(range.address); page < range.address + range.size; page += page_size()) {
				_pages.push_back({ page });
			}
		}

		void unlock()
		{
			// The order serves both unique, which only drops neighbours, and the binary search in
			// refusal. Each page must be unlocked just once: a second VirtualProtect would report
			// the writable protection as the old one, and the destructor would then leave the page
			// writable.
			std::sort(_pages.begin(), _pages.end(), [](const Page& a, const Page& b) { return a.address < b.address; });
			_pages.erase(std::unique(_pages.begin(), _pages.end(),
							 [](const Page& a, const Page& b) { return a.address == b.address; }),
				_pages.end());
			for (auto& page : _pages) {
				// A failure here is only recorded, so it costs the units that touch this page and
				// not the whole batch.
				page.writable = ::VirtualProtect(reinterpret_cast<void*>(page.address), page_size(), PAGE_EXECUTE_READWRITE,
									&page.old) != FALSE;
				page.error = page.writable ? 0 : static_cast<std::uint32_t>(::GetLastError());
			}
		}

		// The first page of `range` that could not be made writable, if any.
		std::optional<check::WriteRefusal> refusal(Impl::CodeRange range) const
		{
			for (auto page = page_of(range.address); page < range.address + range.size; page += page_size()) {
				const auto found = std::lower_bound(_pages.begin(), _pages.end(), page,
					[](const Page& a, std::uintptr_t address) { return a.address < address; });
				// A page that was never added is refused too, with error 0 because Windows was not
				// asked about it.
				if (found == _pages.end() || found->address != page || !found->writable) {
					return check::WriteRefusal{ .reason = check::WriteRefusal::Reason::page, .at = page,
						.error = found != _pages.end() && found->address == page ? found->error : 0 };
				}
			}
			return std::nullopt;
		}

		// Gives each unlocked page its former protection back. In commit this happens on return,
		// after the last unit has been written, so units that share a page do not lock it for one
		// another.
		~WritablePages()
		{
			for (const auto& page : _pages) {
				if (page.writable) {
					DWORD ignored = 0;
					::VirtualProtect(reinterpret_cast<void*>(page.address), page_size(), page.old, &ignored);
				}
			}
		}

	private:
		struct Page
		{
			std::uintptr_t address = 0;
			DWORD old = 0;
			bool writable = false;
			std::uint32_t error = 0;
		};
		std::vector<Page> _pages;
	};

	namespace
	{
		// The places Varnhollow's features have taken in this process.
		check::Claims& process_claims()
		{
			// Shared by all batches committed without claims of their own, so that one feature's
			// check is given what earlier features took.
			static check::Claims claims;
			return claims;
		}

		std::vector<std::uintptr_t> resolve(const Game::FeaturePatches& feature)
		{
			std::vector<std::uintptr_t> addresses;
			for (const auto& unit : feature.units) {
				for (const auto& patch : unit.patches) {
					// A slot's place is an index into the table, which slot_of applies later, so
					// only the table's address is resolved here. For other kinds the place goes
					// into the address itself. The order, unit by unit, is the one _first counts
					// in.
					addresses.push_back(patch.kind == Game::Patch::Kind::slot ? id_address(patch.id) :
																				id_address(patch.id, patch.place));
				}
			}
			return addresses;
		}
	}

	PatchBatch::PatchBatch(const Game::FeaturePatches& feature) : PatchBatch(feature, resolve(feature)) {}

	PatchBatch::PatchBatch(const Game::FeaturePatches& feature, std::vector<std::uintptr_t> addresses) :
		_feature(feature), _addresses(std::move(addresses))
	{
		// Running totals with one entry more than there are units: units of 2 and 3 patches give
		// 0, 2, 5. Patch 1 of unit 1 is then at 2 + 1 = 3, and the last entry is the number of
		// places.
		_first.push_back(0);
		for (const auto& unit : _feature.units) {
			_first.push_back(_first.back() + unit.patches.size());
		}
		if (_addresses.size() != _first.back()) {
			SFSE::log::fatal(fmt::format("{} has {} places, not {}!", _feature.key, _first.back(), _addresses.size()));
		}
		_hooks.resize(_addresses.size());
	}

	void PatchBatch::bind(std::size_t unit, std::size_t index, std::uintptr_t value, Impl::ForwardRef forward)
	{
		if (unit >= _feature.units.size() || index >= _feature.units[unit].patches.size()) {
			SFSE::log::fatal(fmt::format("{} has no place {} in unit {} to hook!", _feature.key, index, unit));
		}
		// Binding a place again replaces its earlier hook.
		_hooks[_first[unit] + index] = Hook{ .bound = true, .value = value, .forward = forward };
	}

	// Gives the unit and index that bind takes for a place known by its id. Kinds other than slot
	// are treated alike here, and the first match in list order wins.
	std::pair<std::size_t, std::size_t> PatchBatch::find(Game::Patch::Kind kind, Game::ID id, std::ptrdiff_t place) const
	{
		const bool slot = kind == Game::Patch::Kind::slot;
		for (std::size_t unit = 0; unit < _feature.units.size(); ++unit) {
			const auto& patches = _feature.units[unit].patches;
			for (std::size_t index = 0; index < patches.size(); ++index) {
				const auto& patch = patches[index];
				if ((patch.kind == Game::Patch::Kind::slot) == slot && patch.id == id && patch.place == place) {
					return { unit, index };
				}
			}
		}
		SFSE::log::fatal(fmt::format("{} has no place {} + {} to hook!", _feature.key, id, place));
	}

	// Joins each listed place with its address and hook, in the flat order that lets commit cut
	// out a unit by _first.
	std::vector<PatchBatch::Patch> PatchBatch::patches() const
	{
		std::vector<Patch> patches;
		patches.reserve(_addresses.size());
		for (std::size_t unit = 0; unit < _feature.units.size(); ++unit) {
			const auto& places = _feature.units[unit].patches;
			for (std::size_t index = 0; index < places.size(); ++index) {
				const auto& hook = _hooks[_first[unit] + index];
				// The list says which places hand calls on; a hook that disagrees is a fault
				// of the plugin's own, found before anything is checked or written.
				const bool keeps = places[index].forward == Game::Patch::Forward::kept;
				if (!hook.bound || static_cast<bool>(hook.forward) != keeps) {
					SFSE::log::fatal(fmt::format("{} place {} of unit {} is not hooked as its entry says!", _feature.key,
						index, unit));
				}
				patches.push_back({ .place = &places[index], .address = _addresses[_first[unit] + index],
					.value = hook.value, .forward = hook.forward });
			}
		}
		return patches;
	}

	std::size_t PatchBatch::commit()
	{
		return commit(game_image(), process_claims());
	}

	// Returns how many units were written. A unit that is not recognised or cannot be written is
	// logged and passed over while the others go on. All checks come before the first write, so no
	// unit is checked against bytes this batch has changed.
	std::size_t PatchBatch::commit(const check::GameImage& image, check::Claims& claims)
	{
		static_assert(std::is_same_v<std::uintptr_t, std::uint64_t>);
		const auto all = patches();
		const auto unit_patches = [&](std::size_t unit) {
			return std::span(all).subspan(_first[unit], _first[unit + 1] - _first[unit]);
		};

		std::vector<std::size_t> ready;
		WritablePages pages;
		for (std::size_t unit = 0; unit < _feature.units.size(); ++unit) {
			const auto addresses = std::span(_addresses).subspan(_first[unit], _first[unit + 1] - _first[unit]);
			const auto check = check::check_unit(image, _feature, _feature.units[unit], addresses, claims);
			for (const auto& line : check.lines) {
				if (line.error) {
					SFSE::log::error("{}", line.text);
				} else {
					SFSE::log::warn("{}", line.text);
				}
			}
			if (!check.recognised) {
				continue;
			}
			for (const auto& patch : unit_patches(unit)) {
				// Before anything is written: a thunk out of reach ends the game here.
				if (patch.place->kind != Game::Patch::Kind::slot) {
					Impl::reachable_displacement(patch.address, patch.value);
				}
				// Pages are gathered from all recognised units before any is unlocked, since units
				// may share them.
				pages.add(changed_bytes(patch));
			}
			ready.push_back(unit);
		}
		pages.unlock();

		std::size_t written = 0;
		for (const auto unit : ready) {
			if (const auto refusal = write(unit_patches(unit), pages)) {
				SFSE::log::error("{}", _feature.per_form_class ?
										   check::class_write_refusal_line(check::form_class_label(image, _addresses[_first[unit]],
																			   _feature.units[unit].form_class),
											   *refusal) :
										   check::write_refusal_line(_feature.key, *refusal));
				// Not written: a later feature may still take its places.
				for (const auto& patch : unit_patches(unit)) {
					// A slot is released by its own address, not its table's; a code place by the
					// address of its opcode, although its changed bytes begin one later.
					claims.release(patch.place->kind == Game::Patch::Kind::slot ? changed_bytes(patch).address : patch.address);
				}
				continue;
			}
			++written;
		}
		return written;
	}

	Impl::CodeRange PatchBatch::changed_bytes(const Patch& patch)
	{
		// A rewrite keeps the opcode it was recognised by: only the displacement changes.
		if (patch.place->kind == Game::Patch::Kind::slot) {
			// Slot 3 of a table at 0x2000 is the eight bytes from 0x2018.
			return { slot_of(patch.address, static_cast<std::size_t>(patch.place->place)), sizeof(std::uintptr_t) };
		}
		return { patch.address + 1, rel32_size - 1 };
	}

	// Returns the reason when the unit is refused, in which case none of its bytes have changed,
	// or no value once all of them are in place.
	std::optional<check::WriteRefusal> PatchBatch::write(std::span<const Patch> unit, const WritablePages& pages) const
	{
		// Every page of the unit is writable before any byte of it is written.
		for (const auto& patch : unit) {
			if (auto refusal = pages.refusal(changed_bytes(patch))) {
				return refusal;
			}
		}

		// Everything the writes need is made now: while other threads are stopped nothing
		// may allocate.
		struct Write
		{
			const Patch* patch;
			Impl::CodeRange changed;
			// Large enough for a slot's pointer; a displacement fills only the front, and the size
			// of the changed range decides how much is copied.
			std::array<std::uint8_t, 8> bytes;
		};
		std::vector<Write> writes;
		std::vector<Impl::CodeRange> guarded;
		bool stop_threads = false;
		for (const auto& patch : unit) {
			Write write{ &patch, changed_bytes(patch), {} };
			if (patch.place->kind == Game::Patch::Kind::slot) {
				std::memcpy(write.bytes.data(), &patch.value, sizeof(patch.value));
				guarded.push_back(write.changed);
			} else {
				const auto displacement = Impl::reachable_displacement(patch.address, patch.value);
				std::memcpy(write.bytes.data(), &displacement, sizeof(displacement));
				// The whole instruction is guarded, opcode included, though only the displacement
				// behind it changes.
				guarded.push_back({ patch.address, rel32_size });
			}
			// One write that needs the threads stopped stops them for the whole unit.
			stop_threads = stop_threads || code_store(write.changed.address, write.changed.size) == CodeStore::threads_stopped;
			writes.push_back(write);
		}
		std::optional<Impl::StoppedThreads> threads;
		if (stop_threads) {
			threads.emplace();
			// This is the last point at which the unit can be refused, and still nothing has been
			// written.
			if (auto refusal = threads->stop(guarded)) {
				return refusal;
			}
		}

		for (const auto& write : writes) {
			const auto& patch = *write.patch;
			// Set the forward pointer before the patch: a game thread may reach the
			// replacement the moment it is in place.
			if (patch.place->kind == Game::Patch::Kind::slot) {
				const auto slot = write.changed.address;
				patch.forward.store(std::atomic_ref(*reinterpret_cast<std::uintptr_t*>(slot)).load(std::memory_order_acquire));
			} else {
				std::int32_t old_displacement = 0;
				std::memcpy(&old_displacement, reinterpret_cast<const void*>(write.changed.address), sizeof(old_displacement));
				// The displacement counts from the instruction, so it is turned into the absolute
				// address it led to; the forward pointer could not use it as it stands. It has to
				// be read before the write below replaces it.
				patch.forward.store(rel32_target(patch.address, old_displacement));
			}
			Impl::write_code_bytes(write.changed.address, write.bytes.data(), write.changed.size);
		}
		if (threads) {
			threads->resume();
		}
		for (const auto& write : writes) {
			// Slots hold pointers that are read as data, so only rewritten instructions need the
			// flush.
			if (write.patch->place->kind != Game::Patch::Kind::slot) {
				::FlushInstructionCache(::GetCurrentProcess(), reinterpret_cast<void*>(write.patch->address), rel32_size);
			}
		}
		return std::nullopt;
	}
}
