#include "card/K7Device.h"

#include <algorithm>

namespace emucard {

namespace {

uint16_t Be16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

void PutBe16(uint8_t* at, size_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

}  // namespace

std::optional<Bytes> K7Device::Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                      std::span<const uint8_t> dataOut, uint16_t length) {
    if (value != 0 || index != 0) {
        return std::nullopt;
    }
    if (requestType == kRequestTypeOut && request == kRequestOut) {
        if (length != kFrameSize || dataOut.size() != kFrameSize || !ControlOut(dataOut.data())) {
            return std::nullopt;
        }
        return Bytes{};
    }
    if (requestType == kRequestTypeIn && request == kRequestIn && dataOut.empty()) {
        return ControlIn(length);
    }
    return std::nullopt;
}

void K7Device::ResetReceive() {
    m_command.clear();
    m_expectedTotal = 0;
}

void K7Device::PowerUp() {
    ResetReceive();
    m_reply.clear();
    m_replyReady = false;
    m_card.PowerUp();
}

bool K7Device::ControlOut(const uint8_t frame[kFrameSize]) {
    if (m_faults.failTransfers > 0) {
        --m_faults.failTransfers;
        return false;
    }
    const size_t total = Be16(frame);
    const size_t offset = Be16(frame + 2);
    const size_t chunk = Be16(frame + 4);
    if (offset == 0) {
        // A new command ends whatever answer was still queued.
        ResetReceive();
        m_replyReady = false;
        m_reply.clear();
        m_expectedTotal = total;
    }
    // Pieces arrive in order, fit the frame and the announced total.
    if (total == 0 || total > kMaxMessage || total != m_expectedTotal || chunk == 0 || chunk > kMaxChunk ||
        offset != m_command.size() || offset + chunk > total) {
        ResetReceive();
        return false;
    }
    std::copy_n(frame, kFrameSize, m_lastFrame.begin());
    m_command.insert(m_command.end(), frame + kHeaderSize, frame + kHeaderSize + chunk);
    if (m_command.size() == total) {
        Answer(m_faults.endless61xx ? Bytes{0x61, 0x10} : m_card.Process(m_command));
        ResetReceive();
    }
    return true;
}

void K7Device::Answer(Bytes reply) {
    m_reply.assign(reply.begin(), reply.end());
    OPENSSL_cleanse(reply.data(), reply.size());
    m_replySent = 0;
    m_replyReady = true;
    m_busyLeft = m_options.busyTransfers;
    m_echoLeft = m_options.echoOnce;
    m_emptyLeft = m_options.emptyFrames;
}

std::optional<Bytes> K7Device::ControlIn(size_t maxLen) {
    if (m_faults.failTransfers > 0) {
        --m_faults.failTransfers;
        return std::nullopt;
    }
    Bytes out;
    if (m_faults.endlessBusy || (m_replyReady && m_busyLeft > 0)) {
        if (m_busyLeft > 0) {
            --m_busyLeft;
        }
        out.assign(2, 0);
    } else if (m_replyReady && m_echoLeft) {
        m_echoLeft = false;
        out.assign(m_lastFrame.begin(), m_lastFrame.end());
    } else if (!m_replyReady || m_emptyLeft > 0) {
        if (m_emptyLeft > 0) {
            --m_emptyLeft;
        }
        out.assign(kFrameSize, 0);
    } else {
        out = NextFrame();
    }
    if (out.size() > maxLen) {
        out.resize(maxLen);
    }
    return out;
}

Bytes K7Device::NextFrame() {
    Bytes frame(kFrameSize, 0);
    const size_t total = m_reply.size();
    const size_t chunk = std::min(kMaxChunk, total - m_replySent);
    PutBe16(frame.data(), m_faults.totalTooSmall ? total - 1 : total);
    PutBe16(frame.data() + 2, m_faults.outOfOrderOffset && m_replySent == 0 ? 10 : m_replySent);
    PutBe16(frame.data() + 4, m_faults.oversizeChunk ? kMaxChunk + 1 : chunk);
    std::copy_n(m_reply.begin() + static_cast<std::ptrdiff_t>(m_replySent), chunk, frame.begin() + kHeaderSize);
    m_replySent += chunk;
    if (m_replySent >= total) {
        // Served whole: later reads see empty frames until the next command.
        m_replyReady = false;
        m_reply.clear();
    }
    return frame;
}

}  // namespace emucard
