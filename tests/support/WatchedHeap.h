#pragma once
// A heap that watches every block: what is allocated now, and each free in order, for
// tests that must see when a structure lets go of memory. A freed block is zeroed first,
// so that a reader still in it reads nothing that was there (and AddressSanitizer, where
// it runs, sees the read). Platform-free.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace vh::test
{
	// Every block's allocation and free, through `WatchedAllocator`.
	struct Heap
	{
		std::mutex lock;
		std::map<const void*, std::size_t> live;
		std::vector<const void*> frees;
		// Allocations still allowed before each one fails with std::bad_alloc.
		std::size_t allocations_left = SIZE_MAX;

		static Heap& get()
		{
			static Heap heap;
			return heap;
		}
		bool is_live(const void* block)
		{
			const std::lock_guard guard(lock);
			return live.count(block) != 0;
		}
		// Frees of `block` after the first `from` frees.
		std::size_t frees_of(const void* block, std::size_t from = 0)
		{
			const std::lock_guard guard(lock);
			std::size_t count = 0;
			for (std::size_t i = from; i < frees.size(); ++i) {
				count += frees[i] == block ? 1 : 0;
			}
			return count;
		}
		std::size_t free_count()
		{
			const std::lock_guard guard(lock);
			return frees.size();
		}
		std::size_t live_bytes()
		{
			const std::lock_guard guard(lock);
			std::size_t bytes = 0;
			for (const auto& [block, size] : live) {
				bytes += size;
			}
			return bytes;
		}
		void fail_after(std::size_t allocations)
		{
			const std::lock_guard guard(lock);
			allocations_left = allocations;
		}
	};

	template <class T>
	struct WatchedAllocator
	{
		using value_type = T;
		WatchedAllocator() = default;
		template <class U>
		WatchedAllocator(const WatchedAllocator<U>&) noexcept
		{}
		T* allocate(std::size_t n)
		{
			const std::lock_guard guard(Heap::get().lock);
			if (Heap::get().allocations_left == 0) {
				throw std::bad_alloc();
			}
			if (Heap::get().allocations_left != SIZE_MAX) {
				--Heap::get().allocations_left;
			}
			T* block = std::allocator<T>().allocate(n);
			Heap::get().live[block] = n * sizeof(T);
			return block;
		}
		void deallocate(T* block, std::size_t n)
		{
			{
				const std::lock_guard guard(Heap::get().lock);
				Heap::get().live.erase(block);
				Heap::get().frees.push_back(block);
			}
			std::memset(static_cast<void*>(block), 0, n * sizeof(T));
			std::allocator<T>().deallocate(block, n);
		}
		template <class U>
		bool operator==(const WatchedAllocator<U>&) const noexcept
		{
			return true;
		}
	};
}
