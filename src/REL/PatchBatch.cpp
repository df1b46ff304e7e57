#include "REL/PatchBatch.h"

#include <algorithm>
#include <cstring>

#include <windows.h>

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

		// The pages of a batch, each made writable once for all of its patches. A page
		// that cannot be made writable is remembered as locked; its patches are skipped.
		class WritablePages
		{
		public:
			void add(std::uintptr_t first, std::size_t size)
			{
				for (auto page = page_of(first); page < first + size; page += page_size()) {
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
				}
			}

			bool writable(std::uintptr_t first, std::size_t size) const
			{
				for (auto page = page_of(first); page < first + size; page += page_size()) {
					const auto found = std::lower_bound(_pages.begin(), _pages.end(), page,
						[](const Page& a, std::uintptr_t address) { return a.address < address; });
					if (found == _pages.end() || found->address != page || !found->writable) {
						return false;
					}
				}
				return true;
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
			};
			std::vector<Page> _pages;
		};

		std::uintptr_t slot_of(std::uintptr_t table, std::size_t index)
		{
			return table + sizeof(std::uintptr_t) * index;
		}
	}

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
		std::vector<const Patch*> patches;
		std::size_t written = 0;
		for (auto& unit : _units) {
			unit.recognised = recognise(image, unit);
			if (!unit.recognised) {
				continue;
			}
			++written;
			for (const auto& patch : unit.patches) {
				// Before anything is written: a thunk out of reach ends the game here.
				if (patch.kind == Kind::rel32) {
					Impl::reachable_displacement(patch.address, patch.value);
				}
				patches.push_back(&patch);
			}
		}
		write(patches);
		return written;
	}

	void PatchBatch::write(const std::vector<const Patch*>& patches) const
	{
		WritablePages pages;
		for (const auto* patch : patches) {
			if (patch->kind == Kind::slot) {
				pages.add(slot_of(patch->address, patch->index), sizeof(std::uintptr_t));
			} else {
				pages.add(patch->address, rel32_size);
			}
		}
		pages.unlock();

		for (const auto* patch : patches) {
			if (patch->kind == Kind::slot) {
				const std::uintptr_t slot = slot_of(patch->address, patch->index);
				// Set the forward pointer before the slot changes: a game thread may call
				// the replacement the moment it is in place. A game thread calling through
				// the table finds the old pointer or the new one, never a mix.
				auto& word = *reinterpret_cast<std::uintptr_t*>(slot);
				patch->forward.store(std::atomic_ref(word).load(std::memory_order_acquire));
				if (pages.writable(slot, sizeof(word))) {
					std::atomic_ref(word).store(patch->value, std::memory_order_release);
				}
				continue;
			}

			std::int32_t old_displacement = 0;
			std::memcpy(&old_displacement, reinterpret_cast<const void*>(patch->address + 1), sizeof(old_displacement));
			patch->forward.store(rel32_target(patch->address, old_displacement));
			if (pages.writable(patch->address, rel32_size)) {
				const auto bytes = rel32_bytes(patch->opcode, Impl::reachable_displacement(patch->address, patch->value));
				std::memcpy(reinterpret_cast<void*>(patch->address), bytes.data(), bytes.size());
				::FlushInstructionCache(::GetCurrentProcess(), reinterpret_cast<void*>(patch->address), bytes.size());
			}
		}
	}
}
