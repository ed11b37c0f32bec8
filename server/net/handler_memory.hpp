#pragma once
// Room for the operation blocks Asio allocates for a connection's steady
// traffic, so that it allocates nothing: a handler bound to a
// HandlerAllocator (net::bind_allocator) has its operations placed in the
// memory's slots. Each slot holds one operation at a time, and Asio frees a
// block before the handler in it runs, so a chain of operations reuses one
// slot. A block that finds no free slot goes to the heap; one that could
// never fit is refused at compile time.

#include <cstddef>
#include <new>

namespace rc::server::detail {

template <std::size_t Slots, std::size_t SlotBytes>
class HandlerMemory {
public:
    static constexpr std::size_t kSlotBytes = SlotBytes;

    HandlerMemory() = default;
    HandlerMemory(const HandlerMemory&) = delete;
    HandlerMemory& operator=(const HandlerMemory&) = delete;

    void* allocate(std::size_t bytes) {
        if (bytes <= SlotBytes) {
            for (Slot& slot : slots) {
                if (!slot.used) {
                    slot.used = true;
                    return slot.bytes;
                }
            }
        }
        ++heapBlocks;
        return ::operator new(bytes);
    }

    void deallocate(void* p) noexcept {
        for (Slot& slot : slots) {
            if (p == slot.bytes) {
                slot.used = false;
                return;
            }
        }
        ::operator delete(p);
    }

    // Blocks that went to the heap so far: zero in steady traffic.
    std::size_t heapAllocations() const { return heapBlocks; }

private:
    struct Slot {
        alignas(std::max_align_t) unsigned char bytes[SlotBytes];
        bool used = false;
    };
    Slot slots[Slots];
    std::size_t heapBlocks = 0;
};

template <class T, class Memory>
struct HandlerAllocator {
    using value_type = T;

    explicit HandlerAllocator(Memory& m) noexcept : memory(&m) {}
    template <class U>
    HandlerAllocator(const HandlerAllocator<U, Memory>& other) noexcept : memory(other.memory) {}

    T* allocate(std::size_t n) {
        // Asio rebinds to each operation's own type: every block it asks for
        // is checked here, so growing an operation (more gathered buffers,
        // a bigger handler) cannot quietly move it to the heap.
        static_assert(sizeof(T) <= Memory::kSlotBytes, "an operation outgrew its handler slot");
        static_assert(alignof(T) <= alignof(std::max_align_t), "an operation needs more alignment than a slot has");
        return static_cast<T*>(memory->allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { memory->deallocate(p); }

    template <class U>
    bool operator==(const HandlerAllocator<U, Memory>& other) const noexcept {
        return memory == other.memory;
    }
    template <class U>
    struct rebind {
        using other = HandlerAllocator<U, Memory>;
    };

    Memory* memory;
};

}  // namespace rc::server::detail
