#pragma once
// A heap that watches every block: what is allocated now, and each free in order, for
// tests that must see when a structure lets go of memory. A freed block is zeroed first,
// so that a reader still in it reads nothing that was there (and AddressSanitizer, where
// it runs, sees the read). Platform-free.

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vh::test
{
	// Every block's allocation and free, through `WatchedAllocator`.
	struct Heap
	{
		std::mutex lock;
		std::map<const void*, std::size_t> live;
		std::vector<const void*> frees;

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
	};

	template <class T>
	struct WatchedAllocator
	{
		using value_type = T;
		WatchedAllocator() = default;
		template <class U>
		WatchedAllocator(const WatchedAllocator<U>&) noexcept
		{
		}
		T* allocate(std::size_t n)
		{
			T* block = std::allocator<T>().allocate(n);
			const std::lock_guard guard(Heap::get().lock);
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
