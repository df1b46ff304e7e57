/*
 * Keeps one reference-counted entry for each distinct text and hands out handles to it, while
 * counting the calls and the misuses a test looks for. A make finds or creates its entry under
 * `_lock` and adds a reference; a release lowers the count atomically without that lock. `counts`
 * joins the atomic counters with the references still held, and once reporting is on, each release
 * ends by writing those figures to a file.
 */
#include "StringPool.h"

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include <windows.h>

#include "GameIds.h"

namespace vh::test
{
	// Notes every pool call that begins while another one is still running: the plugin
	// makes all of its pool calls under one lock.
	class StringPool::Call
	{
	public:
		explicit Call(StringPool& pool) : _pool(pool)
		{
			// The value before the increment tells: 0 means the pool was idle. A nested call on
			// the same thread counts too, such as one made from the `_inside_release` callback.
			if (_pool._in_flight.fetch_add(1) != 0) {
				++_pool._overlaps;
			}
		}
		~Call() { _pool._in_flight.fetch_sub(1); }
		Call(const Call&) = delete;
		Call& operator=(const Call&) = delete;

	private:
		StringPool& _pool;
	};

	StringPool& StringPool::get()
	{
		// Never destroyed: the plugin releases its handles while it unloads, after this
		// program's static objects have been torn down.
		static StringPool* pool = new StringPool;
		return *pool;
	}

	// The caller must hold `_lock`, which is not recursive. The map stores pointers, so an entry
	// keeps its address when the map grows.
	PoolEntry& StringPool::entry_locked(std::string_view text)
	{
		const std::string key(text);
		if (const auto it = _entries.find(key); it != _entries.end()) {
			return *it->second;
		}
		// The text starts at +24 and needs a NUL: "abc" asks for 28 bytes and is raised to the
		// struct's 32, while 8 characters get 33.
		const std::size_t size = offsetof(PoolEntry, text) + text.size() + 1;
		void* memory = ::operator new(size < sizeof(PoolEntry) ? sizeof(PoolEntry) : size, std::align_val_t{ 16 });
		auto* entry = static_cast<PoolEntry*>(memory);
		entry->header = header_marker;
		entry->linkOrWord = word_high_marker | _next_word++;
		entry->refcount = 0;
		entry->flags = other_flags;
		std::memset(entry->reserved, 0xEE, sizeof(entry->reserved));
		std::memcpy(entry->text, text.data(), text.size());
		entry->text[text.size()] = '\0';
		_entries.emplace(key, entry);
		return *entry;
	}

	void StringPool::make(PoolHandle* handle, const char* text, const void* form)
	{
		const Call call(*this);
		++_makes;
		_last_form = form;
		// Checked before the writes below, which would hide what the caller left in the handle.
		if (handle->entry != nullptr || handle->word != 0) {
			++_dirty_makes;
		}
		handle->word = handle_word;
		const std::lock_guard guard(_lock);
		// The null test must come first, because the set lookup builds a std::string from the
		// pointer.
		if (text == nullptr || _null_texts.contains(text)) {
			handle->entry = nullptr;
			return;
		}
		PoolEntry& entry = entry_locked(text);
		// Atomic even under `_lock`, because `release` changes the count without taking it.
		std::atomic_ref(entry.refcount).fetch_add(1);
		handle->entry = &entry;
	}

	void StringPool::release(PoolHandle* handle)
	{
		{
			const Call call(*this);
			++_releases;
			if (handle->entry == nullptr) {
				++_null_releases;
			} else {
				std::atomic_ref count(handle->entry->refcount);
				auto held = count.load();
				do {
					// A count of 0 stays 0 and is booked as an underflow; a plain subtraction
					// would wrap it to 0xFFFFFFFF. If another thread changes the count first, the
					// exchange reloads `held` and this test runs again.
					if (held == 0) {
						++_underflows;
						break;
					}
				} while (!count.compare_exchange_weak(held, held - 1));
			}
			// The reference is already given back and `_lock` is free here, so the callback may
			// enter the pool itself.
			if (const auto inside = _inside_release.load()) {
				inside();
			}
		}
		if (_reporting.load()) {
			write_report();
		}
	}

	void StringPool::make_null(std::string_view text)
	{
		const std::lock_guard guard(_lock);
		_null_texts.emplace(text);
	}

	void StringPool::forward(std::string_view from, const char* to)
	{
		const std::lock_guard guard(_lock);
		PoolEntry& source = entry_locked(from);
		// The link replaces the word of `from` and takes no reference on the target, which is
		// created if the pool has none.
		source.linkOrWord = to == nullptr ? 0 : reinterpret_cast<std::uint64_t>(&entry_locked(to));
		source.flags = forwards | other_flags;
	}

	const PoolEntry& StringPool::entry(std::string_view text)
	{
		const std::lock_guard guard(_lock);
		return entry_locked(text);
	}

	std::uint32_t StringPool::refcount(std::string_view text)
	{
		const std::lock_guard guard(_lock);
		// Looks up without creating, so an unknown text and an entry without references both give
		// 0.
		const auto it = _entries.find(std::string(text));
		return it == _entries.end() ? 0 : std::atomic_ref(it->second->refcount).load();
	}

	PoolCounts StringPool::counts()
	{
		PoolCounts counts;
		counts.makes = _makes.load();
		counts.releases = _releases.load();
		counts.null_releases = _null_releases.load();
		counts.underflows = _underflows.load();
		counts.dirty_makes = _dirty_makes.load();
		counts.overlaps = _overlaps.load();
		const std::lock_guard guard(_lock);
		for (const auto& [text, entry] : _entries) {
			counts.held += std::atomic_ref(entry->refcount).load();
		}
		return counts;
	}

	void StringPool::report_releases_to(const std::filesystem::path& file)
	{
		_report_file = file.wstring();
		_report_base = counts();
		// Switched on last, because a release that sees it reads the path and the base without a
		// lock.
		_reporting = true;
		write_report();
	}

	// Runs while the process ends, possibly after the C runtime has shut down: Win32 and
	// to_chars only.
	void StringPool::write_report()
	{
		const PoolCounts now = counts();
		// The first three figures are differences from the base, the others totals: 5 makes before
		// reporting began and 8 now give makes=3.
		const std::pair<const char*, std::int64_t> lines[] = {
			{ "makes", static_cast<std::int64_t>(now.makes - _report_base.makes) },
			{ "releases", static_cast<std::int64_t>(now.releases - _report_base.releases) },
			{ "null_releases", static_cast<std::int64_t>(now.null_releases - _report_base.null_releases) },
			{ "underflows", static_cast<std::int64_t>(now.underflows) },
			{ "dirty_makes", static_cast<std::int64_t>(now.dirty_makes) },
			{ "held", now.held },
		};
		char text[512];
		char* out = text;
		for (const auto& [name, value] : lines) {
			const std::size_t length = std::strlen(name);
			std::memcpy(out, name, length);
			out += length;
			*out++ = '=';
			out = std::to_chars(out, text + sizeof(text) - 2, value).ptr;
			*out++ = '\n';
		}
		const HANDLE file = ::CreateFileW(_report_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
			FILE_ATTRIBUTE_NORMAL, nullptr);
		if (file == INVALID_HANDLE_VALUE) {
			return;
		}
		DWORD written = 0;
		::WriteFile(file, text, static_cast<DWORD>(out - text), &written, nullptr);
		::CloseHandle(file);
	}

	namespace
	{
		void make_string(PoolHandle* handle, const char* text, const void* form)
		{
			StringPool::get().make(handle, text, form);
		}

		void release_string(PoolHandle* handle)
		{
			StringPool::get().release(handle);
		}

		const GameId make_string_id{ 47386, reinterpret_cast<const void*>(&make_string) };
		const GameId release_string_id{ 139340, reinterpret_cast<const void*>(&release_string) };
	}
}
