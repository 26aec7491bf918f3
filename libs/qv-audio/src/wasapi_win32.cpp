// The Windows output device: the default render endpoint (console role) through WASAPI in
// shared mode, event-driven, 44100 Hz stereo f32 with the system's format conversion, a 40 ms
// buffer. A notification client watches for a new default device; the device then reports
// itself lost, and the audio thread looks for the new one.
#include <windows.h>

#include <audioclient.h>
#include <avrt.h>
#include <mmdeviceapi.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>

#include "output.hpp"

namespace qv::audio {

namespace {

constexpr DWORD kStreamFlags = 0x88040000;  // event callback, automatic conversion, good rate conversion
constexpr REFERENCE_TIME kBufferDuration = 400000;  // 40 ms in 100 ns units

// Builds "call: text 0x" plus eight hex digits from the system's message for hr, with trailing
// line ends and spaces removed; when the system has no text, the result is "call: 0x" and the
// digits.
std::string hresult_text(const char* call, HRESULT hr) {
    char* text = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its pointer
    // through the argument, hence the cast of &text and the LocalFree below.
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = text != nullptr ? text : "";
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return fmt::format("{}: {}{}0x{:08x}", call, message, message.empty() ? "" : " ", static_cast<uint32_t>(hr));
}

// Owns one COM reference and releases it on destruction; copying is deleted so one reference is
// never released twice.
template <typename T>
struct ComPtr {
    T* p = nullptr;
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() {
        if (p != nullptr) p->Release();
    }
    // For COM out parameters, and used here only on an empty pointer, since a held reference would
    // be overwritten without Release.
    T** out() { return &p; }
    T* operator->() const { return p; }
};

// Sets its flag when the default render device (console role) changes or the current one goes.
class DeviceWatch final : public IMMNotificationClient {
public:
    // Atomic because the notification can arrive on a thread other than the audio thread that
    // reads it; once set it stays set, so the device keeps reporting itself lost until it is
    // replaced.
    std::atomic<bool> changed{false};

    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
            *out = static_cast<IMMNotificationClient*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
        // Only the console role of render devices matters, the same endpoint open_default_device
        // opens.
        if (flow == eRender && role == eConsole) changed = true;
        return S_OK;
    }
    // The other notifications are acknowledged and ignored.
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

private:
    // Starts at 1, which is the creator's reference; it is dropped in WasapiDevice's destructor,
    // or right after a failed registration.
    std::atomic<ULONG> refs_{1};
};

// These codes set DeviceError::lost, which makes OutputLoop drop the device at once; other
// failures are only counted.
bool is_loss(HRESULT hr) {
    return hr == AUDCLNT_E_DEVICE_INVALIDATED || hr == AUDCLNT_E_SERVICE_NOT_RUNNING ||
           hr == AUDCLNT_E_RESOURCES_INVALIDATED;
}

class WasapiDevice final : public OutputDevice {
public:
    // Stops the stream, then unregisters the watch while enumerator is still held, then drops the
    // watch and closes the event. ComPtr members are released only after this body, in reverse
    // order of declaration. Each part may be missing after a failed open.
    ~WasapiDevice() override {
        if (client.p != nullptr) client->Stop();
        if (enumerator.p != nullptr && watch != nullptr) enumerator->UnregisterEndpointNotificationCallback(watch);
        if (watch != nullptr) watch->Release();
        if (event != nullptr) CloseHandle(event);
    }

    uint32_t buffer_frames() const override { return frames; }

    std::expected<uint32_t, DeviceError> wait_for_room() override {
        // A timeout is not treated as an error: the padding is still read and whatever room there
        // is gets answered.
        WaitForSingleObject(event, 200);
        // Checked before the padding so that a change of default device ends this device even
        // while it still plays.
        if (watch != nullptr && watch->changed) return std::unexpected(DeviceError{"the default device changed", true});
        UINT32 padding = 0;
        if (const HRESULT hr = client->GetCurrentPadding(&padding); FAILED(hr)) {
            return std::unexpected(DeviceError{hresult_text("IAudioClient::GetCurrentPadding", hr), is_loss(hr)});
        }
        // Room is the buffer less the frames still queued: with 1764 frames and 1323 queued it
        // answers 441, and it answers 0 when the buffer is full.
        return padding >= frames ? 0 : frames - padding;
    }

    std::expected<void, DeviceError> write(std::span<const float> samples) override {
        // Two floats per frame; count must not exceed the room last answered.
        const auto count = static_cast<UINT32>(samples.size() / 2);
        BYTE* data = nullptr;
        if (const HRESULT hr = render->GetBuffer(count, &data); FAILED(hr)) {
            return std::unexpected(DeviceError{hresult_text("IAudioRenderClient::GetBuffer", hr), is_loss(hr)});
        }
        // The floats are copied as they are because the stream was initialized as 32-bit float
        // stereo, so their layout matches the buffer.
        std::memcpy(data, samples.data(), samples.size_bytes());
        render->ReleaseBuffer(count, 0);
        return {};
    }

    ComPtr<IMMDeviceEnumerator> enumerator;
    ComPtr<IMMDevice> device;
    ComPtr<IAudioClient> client;
    ComPtr<IAudioRenderClient> render;
    DeviceWatch* watch = nullptr;
    HANDLE event = nullptr;
    uint32_t frames = 0;
};

}  // namespace

std::expected<void, std::string> join_multimedia_class() {
    DWORD task = 0;
    // AvSetMmThreadCharacteristicsW answers null on failure; the reason comes from GetLastError
    // and is turned into an HRESULT for hresult_text.
    if (AvSetMmThreadCharacteristicsW(L"Games", &task) == nullptr)
        return std::unexpected(hresult_text("AvSetMmThreadCharacteristicsW(Games)", HRESULT_FROM_WIN32(GetLastError())));
    return {};
}

std::expected<std::unique_ptr<OutputDevice>, std::string> open_default_device() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // once per thread; later calls answer S_FALSE
    // Each early return destroys out, and its destructor undoes only the parts set up so far.
    auto out = std::make_unique<WasapiDevice>();
    auto fail = [](const char* call, HRESULT hr) { return std::unexpected(hresult_text(call, hr)); };
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  reinterpret_cast<void**>(out->enumerator.out()));
    // The pointer is checked as well, since a success with no object would fail at the next call.
    if (FAILED(hr) || out->enumerator.p == nullptr) return fail("CoCreateInstance(MMDeviceEnumerator)", hr);
    hr = out->enumerator->GetDefaultAudioEndpoint(eRender, eConsole, out->device.out());
    if (FAILED(hr) || out->device.p == nullptr) return fail("IMMDeviceEnumerator::GetDefaultAudioEndpoint", hr);
    hr = out->device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(out->client.out()));
    if (FAILED(hr) || out->client.p == nullptr) return fail("IMMDevice::Activate", hr);

    WAVEFORMATEX format{};
    format.wFormatTag = 3;  // IEEE float
    format.nChannels = 2;
    format.nSamplesPerSec = 44100;
    // Block align is 2 channels × 4 bytes = 8, and 44100 frames × 8 = 352800 bytes a second; these
    // must agree with nChannels, nSamplesPerSec and wBitsPerSample.
    format.nAvgBytesPerSec = 352800;
    format.nBlockAlign = 8;
    format.wBitsPerSample = 32;
    format.cbSize = 0;
    // Shared mode with a 40 ms request, about 1764 frames at 44100 Hz; the system may round it, so
    // the real size is read back below.
    hr = out->client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, kBufferDuration, 0, &format, nullptr);
    if (FAILED(hr)) return fail("IAudioClient::Initialize", hr);
    // An auto-reset event (second argument FALSE): each wait consumes one signal from the stream.
    out->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (out->event == nullptr) return fail("CreateEventW", HRESULT_FROM_WIN32(GetLastError()));
    hr = out->client->SetEventHandle(out->event);
    if (FAILED(hr)) return fail("IAudioClient::SetEventHandle", hr);
    UINT32 frames = 0;
    hr = out->client->GetBufferSize(&frames);
    // A zero-sized buffer would give no room in any round, so it is refused like a failed call.
    if (FAILED(hr) || frames == 0) return fail("IAudioClient::GetBufferSize", hr);
    out->frames = frames;
    hr = out->client->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(out->render.out()));
    if (FAILED(hr) || out->render.p == nullptr) return fail("IAudioClient::GetService(IAudioRenderClient)", hr);
    // Watching for a new default device is a help, not a need: a failure leaves it out.
    out->watch = new DeviceWatch;
    // On failure the only reference is released, which deletes the watch, and the device runs
    // without it.
    if (FAILED(out->enumerator->RegisterEndpointNotificationCallback(out->watch))) {
        out->watch->Release();
        out->watch = nullptr;
    }
    // Started last, after every part exists, so a failure at any earlier step leaves no stream
    // running.
    hr = out->client->Start();
    if (FAILED(hr)) return fail("IAudioClient::Start", hr);
    // Converts to the base type that the opener returns.
    return std::unique_ptr<OutputDevice>(std::move(out));
}

}  // namespace qv::audio
