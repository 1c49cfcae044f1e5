/*
 * Judges package bytes in two steps: the package's own checks first, then the descriptor inside it
 * against the server's announcement. The order matters, because the descriptor is read from a
 * fixed offset that only a package passing its own checks is sure to hold. Both refusals are
 * logged with the object id, and the verdict can then be turned into a text for the user.
 */
#include "update/server_client/PackageCheck.h"

#include "device_link/FirmwarePackage.h"
#include "foundation/Logger.h"
#include "update/server_client/Translate.h"

namespace Zuv::Service {
namespace {

constexpr unsigned kLogLevel = 88;

}  // namespace

PackageVerdict CheckAnnouncedPackage(std::span<const uint8_t> package,
                                     const firmware_obj& announced) {
    const auto fault = Nvx::Hw::FirmwarePackage::Check(package);
    if (fault != Nvx::Hw::FirmwarePackage::Fault::None) {
        ZR480::Greyfin::Logger().Warning(
            kLogLevel, "Zuv::Service::CheckAnnouncedPackage() - object %u, %zu bytes: %s",
            announced.elemid, package.size(), Nvx::Hw::DescribeFault(fault));
        return PackageVerdict::Damaged;
    }
    // A valid package holds at least its fixed header, descriptor included.
    const Nvx::Hw::binary_object object =
        Nvx::Hw::ReadObjectDescriptor(package.data() + Nvx::Hw::package_layout::kDescriptorOffset);
    // All four must agree. The size compared is that of the whole package, header included, not
    // the length of the object's data.
    if (object.strName == announced.name && object.Type == announced.type &&
        object.ulVersion == announced.version && package.size() == announced.objsize) {
        return PackageVerdict::Valid;
    }
    ZR480::Greyfin::Logger().Warning(
        kLogLevel,
        "Zuv::Service::CheckAnnouncedPackage() - object %u is \"%s\" type %u version %u, %zu "
        "bytes; announced \"%s\" type %u version %u, %u bytes",
        announced.elemid, object.strName.c_str(), object.Type, object.ulVersion, package.size(),
        announced.name.c_str(), static_cast<unsigned>(announced.type), announced.version,
        announced.objsize);
    return PackageVerdict::NotAnnounced;
}

std::wstring PackageRefusalText(PackageVerdict verdict) {
    // Any verdict but NotAnnounced gets the checksum text, so ask only after a refusal.
    if (verdict == PackageVerdict::NotAnnounced)
        return Translate(
            L"Загруженная прошивка не совпадает с объявленной сервером (имя, тип, "
            L"версия или размер)");
    return Translate(L"Возникла ошибка при скачивании прошивки (не совпадает контрольная сумма)");
}

}  // namespace Zuv::Service
