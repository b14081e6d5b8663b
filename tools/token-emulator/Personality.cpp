#include "Personality.h"

#include "BuildSettings.h"
#include "BankingPersonality.h"
#include "K7Personality.h"

namespace {

constexpr ModelInfo kModels[] = {
    {"k7", 4, 0x0702},
    {"hid", 34, 0x0727},
    {"mass", 35, 0x0713},
};

// A card without logic yet: every command is refused with "instruction
// not supported", and nothing is kept.
class NullCard final : public ICard {
public:
    std::vector<uint8_t> ProcessApdu(const std::vector<uint8_t> &) override
    {
        ++count_;
        return {0x6D, 0x00};
    }
    bool Load(const StateMap &) override { return true; }
    void Save(StateMap *) const override {}
    void SetButton(ButtonState state) override { button_ = state; }
    uint64_t ApduCount() const override { return count_; }

private:
    ButtonState button_ = ButtonState::None;
    uint64_t count_ = 0;
};

// A transport without framing yet: it takes what the host sends and
// answers reads with nothing (bulk pipes stall, as a device without an
// answer would).
class NullTransport final : public ITransport {
public:
    NullTransport(bus::Descriptor descriptor) : descriptor_(std::move(descriptor)) {}

    bus::Descriptor Describe() const override { return descriptor_; }

    TransferResult Control(const bus::Request &, ITokenSide *) override { return {}; }

    TransferResult WritePipe(uint8_t, const std::vector<uint8_t> &, ITokenSide *) override { return {}; }

    TransferResult ReadPipe(uint8_t endpoint, uint32_t, ITokenSide *) override
    {
        TransferResult result;
        if (TypeOf(endpoint) == bus::kBulk)
            result.status = bus::kPipeStalled;
        return result;
    }

    void ClearStall(uint8_t) override {}
    void Reset() override {}

private:
    bus::TransferType TypeOf(uint8_t endpoint) const
    {
        for (const auto &interface : descriptor_.interfaces)
            for (const bus::Endpoint &ep : interface)
                if (ep.address == endpoint)
                    return ep.type;
        return bus::kControl;
    }

    bus::Descriptor descriptor_;
};

bus::Descriptor DescriptorOf(const ModelInfo &model, uint32_t locationId)
{
    bus::Descriptor d;
    d.vendorId = VARNEX_USB_VENDOR_ID;
    d.productId = model.productId;
    d.locationId = locationId;
    switch (model.deviceType) {
    case 4:  // HID class, APDUs in control requests on endpoint 0
        d.interfaces = {{{0x81, bus::kInterrupt, 64}}};
        break;
    case 34:  // a first interface, then the HID interface with its two pipes
        d.interfaces = {{{0x83, bus::kInterrupt, 8}}, {{0x82, bus::kInterrupt, 64}, {0x02, bus::kInterrupt, 64}}};
        break;
    default:  // mass storage, bulk-only: pipe 1 IN, pipe 2 OUT
        d.interfaces = {{{0x81, bus::kBulk, 512}, {0x02, bus::kBulk, 512}}};
        break;
    }
    return d;
}

} // namespace

const ModelInfo *FindModel(const std::string &name)
{
    for (const ModelInfo &model : kModels)
        if (name == model.name)
            return &model;
    return nullptr;
}

Personality MakePersonality(const ModelInfo &model, uint32_t locationId)
{
    Personality p;
    if (model.deviceType == 4) {
        auto card = std::make_unique<K7Card>(locationId);
        p.transport = std::make_unique<K7Transport>(DescriptorOf(model, locationId), card->Device());
        p.card = std::move(card);
        return p;
    }
    if (model.deviceType == 34 || model.deviceType == 35) {
        auto card = std::make_unique<BankingCard>(locationId);
        if (model.deviceType == 34)
            p.transport = std::make_unique<HidTransport>(DescriptorOf(model, locationId), card->Faults());
        else
            p.transport = std::make_unique<MassStorageTransport>(DescriptorOf(model, locationId), card->Faults());
        p.card = std::move(card);
        return p;
    }
    p.transport = std::make_unique<NullTransport>(DescriptorOf(model, locationId));
    p.card = std::make_unique<NullCard>();
    return p;
}
