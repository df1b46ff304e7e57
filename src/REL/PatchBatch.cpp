/*
 * Replaces virtual table slots and the targets of call and jump instructions in the running game,
 * one feature's batch at a time. A batch resolves its places to addresses when constructed, takes
 * one hook per place through bind, and on commit checks each unit, writes those that were
 * recognised and logs the rest. A unit is written whole or not at all, so one feature can end up
 * partly installed. While a PatchGroup is open, commit(installed) only checks: the batch moves
 * into the group, which later writes all its batches together. Claims are shared by the whole
 * process, so a place taken by one batch is refused to the next.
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

		std::uintptr_t page_of(std::uintptr_t address)
		{
			// Rounds down to the start of the page: with 4096-byte pages, 0x140001FFE gives
			// 0x140001000.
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
			// A range may straddle a boundary: 4 bytes at 0x1FFE touch the pages at 0x1000 and
			// 0x2000. Pages added twice are merged in unlock.
			for (auto page = page_of(range.address); page < range.address + range.size; page += page_size()) {
				_pages.push_back({ page });
			}
		}

		void unlock()
		{
			// Sorted so that equal pages lie side by side for unique, and so that refusal can
			// search by halves. A duplicate must not stay: its second VirtualProtect would report
			// the already changed protection as the old one, and the destructor would then leave
			// the page writable.
			std::sort(_pages.begin(), _pages.end(), [](const Page& a, const Page& b) { return a.address < b.address; });
			_pages.erase(std::unique(_pages.begin(), _pages.end(),
							 [](const Page& a, const Page& b) { return a.address == b.address; }),
				_pages.end());
			for (auto& page : _pages) {
				page.writable = ::VirtualProtect(reinterpret_cast<void*>(page.address), page_size(), PAGE_EXECUTE_READWRITE,
									&page.old) != FALSE;
				// Read straight after the failed call, before another call can replace the
				// thread's last error.
				page.error = page.writable ? 0 : static_cast<std::uint32_t>(::GetLastError());
			}
		}

		// The first page of `range` that could not be made writable, if any.
		std::optional<check::WriteRefusal> refusal(Impl::CodeRange range) const
		{
			for (auto page = page_of(range.address); page < range.address + range.size; page += page_size()) {
				const auto found = std::lower_bound(_pages.begin(), _pages.end(), page,
					[](const Page& a, std::uintptr_t address) { return a.address < address; });
				// A page that was never added counts as refused too, with error 0.
				if (found == _pages.end() || found->address != page || !found->writable) {
					return check::WriteRefusal{ .reason = check::WriteRefusal::Reason::page, .at = page,
						.error = found != _pages.end() && found->address == page ? found->error : 0 };
				}
			}
			return std::nullopt;
		}

		// Gives each changed page its former protection back. The object is a local of
		// write_checked, so this happens on every way out of it.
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
			static check::Claims claims;
			return claims;
		}

		std::vector<std::uintptr_t> resolve(const Game::FeaturePatches& feature)
		{
			std::vector<std::uintptr_t> addresses;
			for (const auto& unit : feature.units) {
				for (const auto& patch : unit.patches) {
					// A slot keeps its table's address here and its index is applied later by
					// slot_of; a code place already includes its byte offset. The order follows
					// units, then patches, which the flat indexes in _first rely on.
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
		// Running totals that turn a unit and index into one flat index: units of 2 and 3 patches
		// give 0, 2, 5. Unit 1 then owns entries 2 to 4 of _addresses and _hooks, and the last
		// total is the number of places.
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
		// Binding the same place again replaces the earlier hook.
		_hooks[_first[unit] + index] = Hook{ .bound = true, .value = value, .forward = forward };
	}

	std::pair<std::size_t, std::size_t> PatchBatch::find(Game::Patch::Kind kind, Game::ID id, std::ptrdiff_t place) const
	{
		const bool slot = kind == Game::Patch::Kind::slot;
		for (std::size_t unit = 0; unit < _feature.units.size(); ++unit) {
			const auto& patches = _feature.units[unit].patches;
			for (std::size_t index = 0; index < patches.size(); ++index) {
				const auto& patch = patches[index];
				// Calls and jumps are not told apart, but slots are kept separate: for a slot the
				// place is an index, for code a byte offset, so equal numbers can mean different
				// places. The first match wins.
				if ((patch.kind == Game::Patch::Kind::slot) == slot && patch.id == id && patch.place == place) {
					return { unit, index };
				}
			}
		}
		SFSE::log::fatal(fmt::format("{} has no place {} + {} to hook!", _feature.key, id, place));
	}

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
				// The entry points into the feature's own patch list, which has to stay in place
				// until the batch has reported.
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

	std::size_t PatchBatch::commit(const check::GameImage& image, check::Claims& claims)
	{
		check_units(image, claims);
		PatchBatch* const self = this;
		write_checked({ &self, 1 });
		return report();
	}

	void PatchBatch::commit(std::function<void()> installed)
	{
		// Stored before anything else, because a group may call it long after this function has
		// returned.
		_installed = std::move(installed);
		check_units(game_image(), process_claims());
		// The check has already run, so claims are taken in the order batches commit even when the
		// writes wait for the group. After the move the caller's object no longer holds the batch.
		if (auto* group = PatchGroup::open()) {
			group->_batches.push_back(std::move(*this));
			return;
		}
		PatchBatch* const self = this;
		write_checked({ &self, 1 });
		if (report() > 0 && _installed) {
			_installed();
		}
	}

	void PatchBatch::check_units(const check::GameImage& image, check::Claims& claims)
	{
		static_assert(std::is_same_v<std::uintptr_t, std::uint64_t>);
		// Both are kept for report, which names form classes from the image and releases claims,
		// so they must outlive it, also when the batch waits in a group.
		_image = &image;
		_claims = &claims;
		_patches = patches();
		for (std::size_t unit = 0; unit < _feature.units.size(); ++unit) {
			const auto addresses = std::span(_addresses).subspan(_first[unit], _first[unit + 1] - _first[unit]);
			const auto check = check::check_unit(image, _feature, _feature.units[unit], addresses, claims);
			// Logged with the batch's refusals, once it is written: a feature's lines stay together.
			_lines.insert(_lines.end(), check.lines.begin(), check.lines.end());
			// No entry in _checked means no write and no count in report; the lines just stored
			// say why.
			if (!check.recognised) {
				continue;
			}
			Checked checked{ .unit = unit };
			for (std::size_t at = _first[unit]; at < _first[unit + 1]; ++at) {
				const auto& patch = _patches[at];
				// The write keeps a pointer into _patches, so that vector must not grow or be
				// refilled from here until report is done.
				Write write{ &patch, changed_bytes(patch), {} };
				if (patch.place->kind == Game::Patch::Kind::slot) {
					std::memcpy(write.bytes.data(), &patch.value, sizeof(patch.value));
					// A slot out of line is not one store: it changes as code does.
					checked.code = checked.code || write.changed.address % sizeof(std::uintptr_t) != 0;
				} else {
					// Before anything is written: a thunk out of reach ends the game here.
					const auto displacement = Impl::reachable_displacement(patch.address, patch.value);
					std::memcpy(write.bytes.data(), &displacement, sizeof(displacement));
					// One rewritten instruction makes the whole unit code, so its slots also wait
					// until the threads are stopped.
					checked.code = true;
				}
				checked.writes.push_back(write);
			}
			_checked.push_back(std::move(checked));
		}
	}

	void PatchBatch::write_checked(std::span<PatchBatch* const> batches)
	{
		// Declared before the stopped threads, so it is destroyed after them.
		WritablePages pages;
		for (const auto* batch : batches) {
			for (const auto& unit : batch->_checked) {
				for (const auto& write : unit.writes) {
					pages.add(write.changed);
				}
			}
		}
		pages.unlock();

		// Everything the stopped threads' phase needs is made now: while they are stopped
		// nothing may allocate.
		std::vector<Impl::CodeRange> guarded;
		std::vector<Checked*> owners;   // the unit of each guarded instruction
		std::vector<Checked*> code_units;
		for (auto* batch : batches) {
			for (auto& unit : batch->_checked) {
				// Every page of the unit is writable before any byte of it is written.
				for (const auto& write : unit.writes) {
					if (auto refusal = pages.refusal(write.changed)) {
						// One refused page gives up the whole unit, while the other units carry
						// on.
						unit.refusal = refusal;
						break;
					}
				}
				if (unit.refusal) {
					continue;
				}
				if (!unit.code) {
					// Slots are data: one aligned store each, with the game's threads running.
					write_unit(unit);
					continue;
				}
				for (const auto& write : unit.writes) {
					// Only instructions are guarded against a thread standing inside them; a slot
					// is data and is not executed. Both vectors grow together, so index i names an
					// instruction and its unit.
					if (write.patch->place->kind != Game::Patch::Kind::slot) {
						guarded.push_back({ write.patch->address, rel32_size });
						owners.push_back(&unit);
					}
				}
				code_units.push_back(&unit);
			}
		}
		// With only slots to write, no thread is stopped at all.
		if (code_units.empty()) {
			return;
		}

		std::vector<std::uint32_t> inside(guarded.size());
		Impl::StoppedThreads threads;
		if (const auto refusal = threads.stop(guarded, inside)) {
			// Without stopped threads no code unit is written. Slot units written in the loop
			// above stay in place and still count as installed.
			for (auto* unit : code_units) {
				unit->refusal = refusal;
			}
			return;
		}
		for (std::size_t i = 0; i < guarded.size(); ++i) {
			// A nonzero entry is the number of the thread found there. The first refusal of a unit
			// is kept when several of its instructions are occupied.
			if (inside[i] != 0 && !owners[i]->refusal) {
				owners[i]->refusal = check::WriteRefusal{ .reason = check::WriteRefusal::Reason::thread_inside,
					.at = guarded[i].address, .thread = inside[i] };
			}
		}
		threads.notify_writing();
		for (const auto* unit : code_units) {
			if (!unit->refusal) {
				write_unit(*unit);
			}
		}
		// Flushed while the threads are still stopped, so that none resumes into stale instruction
		// bytes.
		for (const auto* unit : code_units) {
			if (!unit->refusal) {
				for (const auto& write : unit->writes) {
					Impl::flush_code(write.changed.address, write.changed.size);
				}
			}
		}
		threads.resume();
	}

	void PatchBatch::write_unit(const Checked& unit) noexcept
	{
		for (const auto& write : unit.writes) {
			const auto& patch = *write.patch;
			// Set the forward pointer before the patch: a game thread may reach the
			// replacement the moment it is in place.
			if (patch.place->kind == Game::Patch::Kind::slot) {
				const auto slot = write.changed.address;
				std::uintptr_t old = 0;
				// atomic_ref requires an aligned object, so a slot out of line is copied bytewise;
				// its unit was marked as code and the threads are stopped.
				if (slot % sizeof(std::uintptr_t) == 0) {
					old = std::atomic_ref(*reinterpret_cast<std::uintptr_t*>(slot)).load(std::memory_order_acquire);
				} else {
					std::memcpy(&old, reinterpret_cast<const void*>(slot), sizeof(old));
				}
				patch.forward.store(old);
			} else {
				std::int32_t old_displacement = 0;
				std::memcpy(&old_displacement, reinterpret_cast<const void*>(write.changed.address), sizeof(old_displacement));
				// The displacement counts from the end of the 5-byte instruction: at 0x1000 with
				// displacement 0x20 the old target is 0x1025.
				patch.forward.store(rel32_target(patch.address, old_displacement));
			}
			Impl::write_code_bytes(write.changed.address, write.bytes.data(), write.changed.size);
		}
	}

	std::size_t PatchBatch::report()
	{
		for (const auto& line : _lines) {
			if (line.error) {
				SFSE::log::error("{}", line.text);
			} else {
				SFSE::log::warn("{}", line.text);
			}
		}
		std::size_t written = 0;
		for (const auto& unit : _checked) {
			if (!unit.refusal) {
				++written;
				continue;
			}
			const auto first = _first[unit.unit];
			SFSE::log::error("{}", _feature.per_form_class ?
									   check::class_write_refusal_line(
										   check::form_class_label(*_image, _addresses[first], _feature.units[unit.unit].form_class),
										   *unit.refusal) :
									   check::write_refusal_line(_feature.key, *unit.refusal));
			// Not written: a later feature may still take its places.
			for (std::size_t at = first; at < _first[unit.unit + 1]; ++at) {
				const auto& patch = _patches[at];
				// Must be the address check_unit claimed: the slot itself, or the instruction's
				// first byte, not the displacement one byte further on.
				_claims->release(patch.place->kind == Game::Patch::Kind::slot ? changed_bytes(patch).address : patch.address);
			}
		}
		return written;
	}

	Impl::CodeRange PatchBatch::changed_bytes(const Patch& patch)
	{
		// A rewrite keeps the opcode it was recognised by: only the displacement changes.
		if (patch.place->kind == Game::Patch::Kind::slot) {
			return { slot_of(patch.address, static_cast<std::size_t>(patch.place->place)), sizeof(std::uintptr_t) };
		}
		// An instruction at 0x1000 yields the 4 bytes from 0x1001.
		return { patch.address + 1, rel32_size - 1 };
	}

	namespace
	{
		PatchGroup*& innermost_group()
		{
			static PatchGroup* group = nullptr;
			return group;
		}
	}

	PatchGroup::PatchGroup() : _outer(innermost_group())
	{
		// Groups nest like a stack, so they must be destroyed in the reverse order of their
		// construction.
		innermost_group() = this;
	}

	PatchGroup::~PatchGroup()
	{
		commit();
		innermost_group() = _outer;
	}

	PatchGroup* PatchGroup::open()
	{
		return innermost_group();
	}

	void PatchGroup::commit()
	{
		std::vector<PatchBatch*> batches;
		for (auto& batch : _batches) {
			batches.push_back(&batch);
		}
		// One call for all batches, so each page is unlocked once and the threads are stopped at
		// most once.
		PatchBatch::write_checked(batches);
		// Moved into a local first: a callback may commit another batch into this still open
		// group, which would grow the vector being looped over.
		auto taken = std::move(_batches);
		_batches.clear();
		for (auto& batch : taken) {
			if (batch.report() > 0 && batch._installed) {
				batch._installed();
			}
		}
	}
}
