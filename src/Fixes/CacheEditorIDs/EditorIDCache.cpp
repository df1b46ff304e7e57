#include "Fixes/EditorIDCache.h"

#include <windows.h>

#include "Game/Points.h"
#include "REL/Relocation.h"

namespace Fixes
{
	namespace
	{
		using MakeString = void(HostString* handle, const char* text, const void* form);
		using ReleaseString = void(HostString* handle);

		// A page whose protection flips to force the barrier: taking write access away
		// from a page the process has written makes the system flush that page from the
		// address translations of every processor running the process, which interrupts
		// each of them, and an interrupt drains the processor's store buffer. Windows
		// does as much in FlushProcessWriteBuffers; Wine leaves that call empty, and the
		// flip works on both.
		class BarrierPage
		{
		public:
			BarrierPage() : _page(::VirtualAlloc(nullptr, 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)) {}
			BarrierPage(const BarrierPage&) = delete;
			BarrierPage& operator=(const BarrierPage&) = delete;

			void flush() noexcept
			{
				::FlushProcessWriteBuffers();
				if (_page == nullptr) {
					return;
				}
				DWORD previous = 0;
				*static_cast<volatile char*>(_page) = 1;
				::VirtualProtect(_page, 1, PAGE_READONLY, &previous);
				::VirtualProtect(_page, 1, PAGE_READWRITE, &previous);
			}

		private:
			void* _page;
		};
	}

	void ProcessThreads::flush_write_buffers() noexcept
	{
		// Only the cache's writer comes here, one at a time.
		static BarrierPage page;
		page.flush();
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

	EditorIDCache::EditorIDCache() = default;

	void EditorIDCache::store(const void* form, const char* text)
	{
		const std::lock_guard guard(_lock);

		HostString temporary;
		temporary.make(text, form);
		const std::uint32_t key = form_id(form);
		if (_store.contains(key)) {
			// The first text stays; the copy made for the insert goes back unused.
			const HostString unused(temporary);
			return;
		}
		_store.insert_copy(key, temporary);
	}
}

extern "C" __declspec(dllexport) const char* GetFormEditorID(std::uint32_t formID)
{
	return Fixes::EditorIDCache::get().find_text(formID);
}
