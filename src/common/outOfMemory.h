// Allocations that say what did not fit: a std::bad_alloc whose message
// names the array and its size, so that Python's MemoryError reads "not
// enough memory for the 8.0 GiB pair counts of ..." rather than
// "std::bad_alloc". The type stays std::bad_alloc for every caller.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace lithoscope {

class NotEnoughMemory : public std::bad_alloc {
public:
    explicit NotEnoughMemory(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    // The same failure, with where it happened added ("... in computeCurvatures").
    NotEnoughMemory in(const std::string& function) const { return NotEnoughMemory(message_ + " in " + function); }

private:
    std::string message_;
};

// "8.0 GiB", "512.0 MiB", "12.5 KiB", "300 bytes".
std::string byteText(double bytes);

// The failure to allocate `bytes` for `what` ("the pair table").
NotEnoughMemory notEnoughMemory(const std::string& what, double bytes);

// allocate(), its plain std::bad_alloc turned into one that names `what` and
// the bytes asked for.
template <typename Allocate>
decltype(auto) allocating(const std::string& what, double bytes, Allocate&& allocate) {
    try {
        return std::forward<Allocate>(allocate)();
    } catch (const NotEnoughMemory&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw notEnoughMemory(what, bytes);
    }
}

// new T[count] (uninitialised), its failure named `what`. The allocation
// that does not throw is asked, so that a failure is a null pointer turned
// into the named exception here (AddressSanitizer ends a process whose
// throwing new fails).
template <typename T>
std::unique_ptr<T[]> newArray(std::size_t count, const std::string& what) {
    std::unique_ptr<T[]> array(new (std::nothrow) T[count]);
    if (!array) {
        throw notEnoughMemory(what, static_cast<double>(count) * sizeof(T));
    }
    return array;
}

// The function a failure happened in, added to the message of every
// std::bad_alloc that leaves compute(): a named one keeps its name, an
// unnamed one says where.
template <typename Compute>
decltype(auto) namingFailures(const char* function, Compute&& compute) {
    try {
        return std::forward<Compute>(compute)();
    } catch (const NotEnoughMemory& failure) {
        throw failure.in(function);
    } catch (const std::bad_alloc&) {
        throw NotEnoughMemory(std::string("not enough memory for the working arrays of ") + function);
    }
}

// `binding` with its failures named after `function` as namingFailures does,
// for registering it under that name.
template <typename Result, typename... Args>
auto namingFailuresOf(const char* function, Result (*binding)(Args...)) {
    return [function, binding](Args... args) -> Result {
        return namingFailures(function, [&]() -> Result { return binding(std::forward<Args>(args)...); });
    };
}

}  // namespace lithoscope
