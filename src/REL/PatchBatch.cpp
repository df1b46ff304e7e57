#include "REL/PatchBatch.h"

#include <algorithm>
#include <array>
#include <cstring>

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
			for (auto page = page_of(range.address); page < range.address + range.size; page += page_size()) {
				_pages.push_back({ page });
			}
		}

		void unlock()
		{
			std::sort(_pages.begin(), _pages.end(), [](const Page& a, const Page& b) { return a.address < b.address; });
			_pages.erase(std::unique(_pages.begin(), _pages.end(),
							 [](const Page& a, const Page& b) { return a.address == b.address; }),
				_pages.end());
			for (auto& page : _pages) {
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
				if (found == _pages.end() || found->address != page || !found->writable) {
					return check::WriteRefusal{ .reason = check::WriteRefusal::Reason::page, .at = page,
						.error = found != _pages.end() && found->address == page ? found->error : 0 };
				}
			}
			return std::nullopt;
		}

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

	PatchBatch::PatchBatch(std::string_view feature) : _feature(feature) {}

	void PatchBatch::begin_unit(Game::ID form_class)
	{
		_units.push_back(Unit{ .form_class = form_class });
	}

	void PatchBatch::add(Patch patch)
	{
		if (_units.empty()) {
			_units.emplace_back();
		}
		_units.back().patches.push_back(patch);
	}

	bool PatchBatch::recognise(const check::GameImage& image, Unit& unit) const
	{
		std::vector<std::pair<std::string, check::Finding>> conflicts;
		for (const auto& patch : unit.patches) {
			const bool slot = patch.kind == Kind::slot;
			auto finding = slot ? check::check_table_slot(image, patch.address, patch.index) :
								  check::check_rel32_site(image, patch.address, patch.opcode);
			if (finding.recognised && !finding.foreign_owner) {
				continue;
			}
			auto place = slot ? check::table_place(patch.id, patch.index) : check::site_place(patch.id, patch.offset);
			if (!finding.recognised) {
				SFSE::log::error("{}", unit.form_class ? check::class_refusal_line(*unit.form_class, place, finding) :
														 check::refusal_line(_feature, place, finding));
				return false;
			}
			conflicts.emplace_back(std::move(place), std::move(finding));
		}
		for (const auto& [place, finding] : conflicts) {
			SFSE::log::warn("{}", check::conflict_line(_feature, place, finding));
		}
		return true;
	}

	std::size_t PatchBatch::commit()
	{
		return commit(game_image());
	}

	std::size_t PatchBatch::commit(const check::GameImage& image)
	{
		std::vector<const Unit*> ready;
		WritablePages pages;
		for (auto& unit : _units) {
			unit.recognised = recognise(image, unit);
			if (!unit.recognised) {
				continue;
			}
			for (const auto& patch : unit.patches) {
				// Before anything is written: a thunk out of reach ends the game here.
				if (patch.kind == Kind::rel32) {
					Impl::reachable_displacement(patch.address, patch.value);
				}
				pages.add(changed_bytes(patch));
			}
			ready.push_back(&unit);
		}
		pages.unlock();

		std::size_t written = 0;
		for (const auto* unit : ready) {
			if (const auto refusal = write(*unit, pages)) {
				SFSE::log::error("{}", unit->form_class ? check::class_write_refusal_line(*unit->form_class, *refusal) :
														  check::write_refusal_line(_feature, *refusal));
				continue;
			}
			++written;
		}
		return written;
	}

	Impl::CodeRange PatchBatch::changed_bytes(const Patch& patch)
	{
		// A rewrite keeps the opcode it was recognised by: only the displacement changes.
		return patch.kind == Kind::slot ? Impl::CodeRange{ slot_of(patch.address, patch.index), sizeof(std::uintptr_t) } :
										  Impl::CodeRange{ patch.address + 1, rel32_size - 1 };
	}

	std::optional<check::WriteRefusal> PatchBatch::write(const Unit& unit, const WritablePages& pages) const
	{
		// Every page of the unit is writable before any byte of it is written.
		for (const auto& patch : unit.patches) {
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
			std::array<std::uint8_t, 8> bytes;
		};
		std::vector<Write> writes;
		std::vector<Impl::CodeRange> guarded;
		bool stop_threads = false;
		for (const auto& patch : unit.patches) {
			Write write{ &patch, changed_bytes(patch), {} };
			if (patch.kind == Kind::slot) {
				std::memcpy(write.bytes.data(), &patch.value, sizeof(patch.value));
				guarded.push_back(write.changed);
			} else {
				const auto displacement = Impl::reachable_displacement(patch.address, patch.value);
				std::memcpy(write.bytes.data(), &displacement, sizeof(displacement));
				guarded.push_back({ patch.address, rel32_size });
			}
			stop_threads = stop_threads || code_store(write.changed.address, write.changed.size) == CodeStore::threads_stopped;
			writes.push_back(write);
		}
		std::optional<Impl::StoppedThreads> threads;
		if (stop_threads) {
			threads.emplace();
			if (auto refusal = threads->stop(guarded)) {
				return refusal;
			}
		}

		for (const auto& write : writes) {
			const auto& patch = *write.patch;
			// Set the forward pointer before the patch: a game thread may reach the
			// replacement the moment it is in place.
			if (patch.kind == Kind::slot) {
				const auto slot = write.changed.address;
				patch.forward.store(std::atomic_ref(*reinterpret_cast<std::uintptr_t*>(slot)).load(std::memory_order_acquire));
			} else {
				std::int32_t old_displacement = 0;
				std::memcpy(&old_displacement, reinterpret_cast<const void*>(write.changed.address), sizeof(old_displacement));
				patch.forward.store(rel32_target(patch.address, old_displacement));
			}
			Impl::write_code_bytes(write.changed.address, write.bytes.data(), write.changed.size);
		}
		if (threads) {
			threads->resume();
		}
		for (const auto& write : writes) {
			if (write.patch->kind == Kind::rel32) {
				::FlushInstructionCache(::GetCurrentProcess(), reinterpret_cast<void*>(write.patch->address), rel32_size);
			}
		}
		return std::nullopt;
	}
}
