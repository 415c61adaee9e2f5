// Interface marshalling between threads of one process. The stream carries a
// small packet naming an entry of a process-wide table that holds the
// marshalled reference; unmarshalling takes the entry out, so a packet can be
// used once only, as with normal (not table) marshalling on Windows.
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/com.h"
#include "platform/faults.h"
#include "com_internal.h"

namespace {

// Unmarshalling compares these bytes first, so a stream that does not start with a packet is
// rejected with E_INVALIDARG.
constexpr char kPacketMagic[8] = {'S', 'V', 'M', 'S', 'H', 'L', '0', '1'};
// Written to the stream as raw bytes. This works because writer and reader share one process and
// so one layout.
struct Packet {
    char magic[8];
    std::uint64_t token;
    IID iid;
};

// Maps packet tokens to the references they carry. next starts at 1, so token 0 means that a
// stream carries nothing.
struct MarshalTable {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, IUnknown*> entries;
    std::atomic<std::uint64_t> next{1};
};
MarshalTable& table() {
    static MarshalTable* t = new MarshalTable;
    return *t;
}

// The token comes from the atomic counter without the lock, and only the insertion into the map is
// locked.
std::uint64_t addEntry(IUnknown* held) {
    MarshalTable& t = table();
    std::uint64_t token = t.next.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(t.mutex);
    t.entries.emplace(token, held);
    return token;
}

// Removing the entry is what makes each packet usable once: a second take returns null.
IUnknown* takeEntry(std::uint64_t token) {
    MarshalTable& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(token);
    if (it == t.entries.end()) return nullptr;
    IUnknown* p = it->second;
    t.entries.erase(it);
    return p;
}

// A memory stream; the marshalling one also gives back the reference of a
// packet nobody unmarshalled (what CoReleaseMarshalData would do).
class MemoryStream final : public sv::ComObject<IStream> {
public:
    // A short read, including one at or past the end, returns S_FALSE along with the count
    // actually read.
    HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (!pv && cb) return E_POINTER;
        std::lock_guard lock(mutex_);
        std::size_t n = pos_ < data_.size() ? std::min<std::size_t>(cb, data_.size() - pos_) : 0;
        if (n) std::memcpy(pv, data_.data() + pos_, n);
        pos_ += n;
        if (pcbRead) *pcbRead = static_cast<ULONG>(n);
        return n == cb ? S_OK : S_FALSE;
    }
    // The buffer grows to pos_ + cb, so a write past the end extends the data.
    HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (!pv && cb) return E_POINTER;
        try {
            std::lock_guard lock(mutex_);
            if (data_.size() < pos_ + cb) data_.resize(pos_ + cb);
            if (cb) std::memcpy(data_.data() + pos_, pv, cb);
            pos_ += cb;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }

    // Lets the reader start at the packet just written.
    void rewind() {
        std::lock_guard lock(mutex_);
        pos_ = 0;
    }
    void carry(std::uint64_t token) { token_ = token; }

private:
    // If nobody unmarshalled the packet, its reference is released here. If it was unmarshalled,
    // takeEntry finds nothing and nothing is released.
    ~MemoryStream() override {
        if (token_)
            if (IUnknown* p = takeEntry(token_)) p->Release();
    }

    std::mutex mutex_;
    std::vector<unsigned char> data_;
    std::size_t pos_ = 0;
    std::uint64_t token_ = 0;
};

}  // namespace

HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, LPUNKNOWN pUnk, LPSTREAM* ppStm) noexcept {
    if (!ppStm) return E_INVALIDARG;
    *ppStm = nullptr;
    if (!pUnk) return E_INVALIDARG;
    if (!sv::com::detail::apartmentReady()) return CO_E_NOTINITIALIZED;
    if (HRESULT hr = sv::faults::takeHr("com.marshal"); FAILED(hr)) return hr;

    IUnknown* held = nullptr;
    // The reference from this QueryInterface is the one the table keeps until the packet is
    // unmarshalled or the stream dies.
    HRESULT hr = pUnk->QueryInterface(riid, reinterpret_cast<void**>(&held));
    if (FAILED(hr)) return hr;
    if (!held) return E_NOINTERFACE;

    auto stream = sv::makeCom<MemoryStream>();
    if (!stream) {
        held->Release();
        return E_OUTOFMEMORY;
    }
    std::uint64_t token = 0;
    try {
        token = addEntry(held);
    } catch (const std::bad_alloc&) {
        held->Release();
        return E_OUTOFMEMORY;
    }
    // The token is recorded before writing, so a failed write or any later release of the stream
    // gives the reference back.
    stream->carry(token);
    Packet packet{};
    std::memcpy(packet.magic, kPacketMagic, sizeof packet.magic);
    packet.token = token;
    packet.iid = riid;
    hr = stream->Write(&packet, sizeof packet, nullptr);
    if (FAILED(hr)) return hr;  // the stream gives the reference back as it goes
    stream->rewind();
    *ppStm = stream.Detach();
    return S_OK;
}

HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM pStm, REFIID iid, LPVOID* ppv) noexcept {
    if (!pStm) return E_INVALIDARG;
    sv::ComPtr<IStream> stream;
    stream.Attach(pStm);  // released on every path
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (!sv::com::detail::apartmentReady()) return CO_E_NOTINITIALIZED;
    if (HRESULT hr = sv::faults::takeHr("com.unmarshal"); FAILED(hr)) return hr;

    Packet packet{};
    ULONG got = 0;
    HRESULT hr = stream->Read(&packet, sizeof packet, &got);
    if (FAILED(hr)) return hr;
    // A stream too short to hold a whole packet is a read fault.
    if (got != sizeof packet) return STG_E_READFAULT;
    if (std::memcmp(packet.magic, kPacketMagic, sizeof packet.magic) != 0) return E_INVALIDARG;
    IUnknown* held = takeEntry(packet.token);
    // This is also what an unknown token gives.
    if (!held) return CO_E_OBJNOTCONNECTED;  // already unmarshalled once
    // The caller gets its own reference from QueryInterface, and the one the table held is
    // released whether or not that succeeds.
    hr = held->QueryInterface(iid, ppv);
    held->Release();
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}
