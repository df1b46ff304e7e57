#include "Fixes/EditorIDCache.h"

#include <thread>

#include <windows.h>

#include "Game/Points.h"
#include "REL/Relocation.h"

namespace Fixes
{
	namespace
	{
		using MakeString = void(HostString* handle, const char* text, const void* form);
		using ReleaseString = void(HostString* handle);

		constexpr char empty_text[] = "";

		// Short waits spin; a writer rebuilding a large map makes readers wait for
		// milliseconds, so after a while the waiting thread gives up its time slice.
		void relax(unsigned& spins)
		{
			if (++spins < 128) {
				YieldProcessor();
			} else {
				std::this_thread::yield();
			}
		}

		class ExclusiveReaders
		{
		public:
			explicit ExclusiveReaders(ReadMostlyLock& lock) : _lock(lock) { _lock.lock(); }
			~ExclusiveReaders() { _lock.unlock(); }
			ExclusiveReaders(const ExclusiveReaders&) = delete;
			ExclusiveReaders& operator=(const ExclusiveReaders&) = delete;

		private:
			ReadMostlyLock& _lock;
		};
	}

	// The reader's increment and its look at the flag, and the writer's raising of the
	// flag and its look at the counters, are sequentially consistent: whichever comes
	// first in that one order, either the writer sees the reader's count or the reader
	// sees the raised flag. Dropping a count (release) and dropping the flag (release)
	// make the reads and the writes they close visible to the other side.
	ReadMostlyLock::Slot& ReadMostlyLock::lock_shared() noexcept
	{
		// Thread IDs are multiples of four.
		Slot& slot = _slots[(::GetCurrentThreadId() >> 2) % slot_count];
		for (;;) {
			slot.readers.fetch_add(1, std::memory_order_seq_cst);
			if (!_writing.load(std::memory_order_seq_cst)) {
				return slot;
			}
			slot.readers.fetch_sub(1, std::memory_order_release);
			unsigned spins = 0;
			while (_writing.load(std::memory_order_acquire)) {
				relax(spins);
			}
		}
	}

	void ReadMostlyLock::unlock_shared(Slot& slot) noexcept
	{
		slot.readers.fetch_sub(1, std::memory_order_release);
	}

	void ReadMostlyLock::lock() noexcept
	{
		_writing.store(true, std::memory_order_seq_cst);
		for (auto& slot : _slots) {
			unsigned spins = 0;
			while (slot.readers.load(std::memory_order_seq_cst) != 0) {
				relax(spins);
			}
		}
	}

	void ReadMostlyLock::unlock() noexcept
	{
		_writing.store(false, std::memory_order_release);
	}

	void HostString::make(const char* text, const void* form)
	{
		static const auto make_string = REL::id_function<MakeString*>(Game::HostString::make);
		make_string(this, text, form);
	}

	HostString::~HostString()
	{
		static const auto release_string = REL::id_function<ReleaseString*>(Game::HostString::release);
		release_string(this);
	}

	EditorIDCache& EditorIDCache::get()
	{
		static EditorIDCache cache;
		return cache;
	}

	void EditorIDCache::store(const void* form, const char* text)
	{
		const std::lock_guard guard(_lock);

		HostString temporary;
		temporary.make(text, form);
		const std::uint32_t key = form_id(form);
		{
			// The copy is made before the readers are shut out: it only touches the
			// game's entry. When the key is already cached it is released unused.
			HostString copy(temporary);
			const ExclusiveReaders exclusive(_readers);
			_map.try_emplace(key, std::move(copy));
		}
	}

	const HostStringEntry* EditorIDCache::resolved_entry(std::uint32_t formID) const
	{
		const HostStringEntry* entry = nullptr;
		{
			auto& slot = _readers.lock_shared();
			if (const auto it = _map.find(formID); it != _map.end()) {
				entry = it->second.entry();
			}
			ReadMostlyLock::unlock_shared(slot);
		}
		// The entry lives in the game's pool, not in the map.
		return resolve_entry(entry);
	}

	const char* EditorIDCache::find_text(std::uint32_t formID) const
	{
		const auto entry = resolved_entry(formID);
		return entry != nullptr ? entry->text() : empty_text;
	}

	std::uint32_t EditorIDCache::find_word(std::uint32_t formID) const
	{
		const auto entry = resolved_entry(formID);
		return entry != nullptr ? entry->word() : 0;
	}
}

extern "C" __declspec(dllexport) const char* GetFormEditorID(std::uint32_t formID)
{
	return Fixes::EditorIDCache::get().find_text(formID);
}
