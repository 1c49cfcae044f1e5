// The control's identity and interfaces as hosts see them: class, ProgIDs,
// library, interface ids, the dispatch ids of its methods and events, and the
// dual interface in its slot order (IDispatch's methods, then
// GetSerialNumber, then SetNvxUpdateFirmwareCaching).
#pragma once

#include "platform/com/Com.h"

namespace AxPraxo {

inline constexpr com::CLSID CLSID_PraxoAdapter{
    0x08E41C89, 0x8BC6, 0x4BD1, {0x87, 0xAD, 0x87, 0xE4, 0x48, 0x07, 0x04, 0x69}};
inline constexpr com::GUID LIBID_Ax_praxo{
    0xE2C326B4, 0xCCB5, 0x4F69, {0xB1, 0xF5, 0x61, 0x65, 0x09, 0xD8, 0x4F, 0xBF}};
inline constexpr com::GUID APPID_Ax_praxo = LIBID_Ax_praxo;
inline constexpr com::IID IID_IPraxoAdapter{
    0xD8ED41C5, 0xB264, 0x4414, {0x87, 0xE7, 0x47, 0x3B, 0x8E, 0x9F, 0x44, 0x35}};
inline constexpr com::IID DIID__IPraxoAdapterEvents{
    0xB0CFFABC, 0x6214, 0x46B5, {0xB4, 0xD6, 0xC5, 0xFD, 0xDF, 0x73, 0x57, 0x8C}};

inline constexpr const char* kProgId = "AX_praxo.PraxoAdapter.1";
inline constexpr const char* kVersionIndependentProgId = "AX_praxo.PraxoAdapter";
inline constexpr const char* kFriendlyName = "CPraxoAdapter Object";

// Methods of IPraxoAdapter.
inline constexpr com::DISPID DISPID_GetSerialNumber = 1;
inline constexpr com::DISPID DISPID_SetNvxUpdateFirmwareCaching = 2;
// Events of _IPraxoAdapterEvents.
inline constexpr com::DISPID DISPID_OnDeviceArrival = 1;
inline constexpr com::DISPID DISPID_OnDeviceRemove = 2;

// GetSerialNumber's failure when the device's port stayed in use by another
// program (HRESULT_FROM_WIN32(ERROR_BUSY)): a device may well be there.
inline constexpr com::HRESULT E_DEVICE_BUSY = com::Code(0x800700AA);
// GetSerialNumber's failure when the agent runs but does not answer and the
// device cannot be read past it either (HRESULT_FROM_WIN32(ERROR_TIMEOUT)).
inline constexpr com::HRESULT E_AGENT_NOT_ANSWERING = com::Code(0x800705B4);

class IPraxoAdapter : public com::IDispatch {
public:
    // The serial-number text of a device, or an empty string when there is
    // none; E_DEVICE_BUSY when its port stayed in use by another program,
    // E_AGENT_NOT_ANSWERING when the agent is silent and its port is held.
    virtual com::HRESULT GetSerialNumber(com::BSTR* pVal) = 0;
    // Asks the agent to cache firmware; VARIANT_TRUE when the message went out.
    virtual com::HRESULT SetNvxUpdateFirmwareCaching(com::VARIANT_BOOL* pVal) = 0;

protected:
    ~IPraxoAdapter() = default;
};

}  // namespace AxPraxo
