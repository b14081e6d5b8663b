/*
 * Turns text keys into display strings for one of three languages. SetLanguage stores the choice
 * in a process-wide atomic and Tr reads it on each matching lookup, so a change affects later
 * lookups while strings already returned keep their old language. The table is constant and
 * searched from the top. A key without an entry becomes its own text, so callers get no separate
 * sign of a miss.
 */
#include "Localization.h"

#include <atomic>
#include <cstring>

namespace keystead {
namespace {

// One row of the table. Keys are matched byte for byte, so odd spelling, line breaks and double
// spaces in them are part of the agreement with callers and must not be tidied on one side only.
// Each row needs all three texts, since Tr does not fall back from one language to another.
struct Entry {
    const char *key;
    const char *zhCN;
    const char *zhTW;
    const char *en;
};

// key, 2052, 1028, 1033
const Entry kTable[] = {
    {"App Title", "USB Key 管理工具", "USB Key 管理工具", "USB Key Manager"},
    {"Refresh", "刷新", "重新整理", "Refresh"},
    {"ShowCert", "查看证书", "檢視憑證", "Show Certificate"},
    {"About", "关于", "關於", "About"},
    {"ChangePassword", "修改密码", "修改密碼", "Change Password"},
    {"ChangeName", "修改名称", "修改名稱", "Change Name"},
    {"Cert", "证书", "憑證", "Certificates"},
    {"ROde Locked.", "USB Key 已锁定。", "USB Key 已鎖定。", "The USB Key is locked."},
    {"Show Cert Title", "证书信息", "憑證資訊", "Certificate Information"},
    {"Close", "关闭", "關閉", "Close"},
    {"Show Certificate Infomation", "证书信息", "憑證資訊", "Certificate Information"},
    {"IssuerName", "颁发者：", "簽發者：", "Issuer:"},
    {"SubjectName", "使用者：", "使用者：", "Subject:"},
    {"Useful life", "有效期：", "有效期：", "Valid:"},
    {"show useful", "%@ 至 %@", "%@ 至 %@", "%@ to %@"},
    {"There was not cert!", "没有证书！", "沒有憑證！", "There is no certificate!"},
    {"OK", "确定", "確定", "OK"},
    {"Cancel", "取消", "取消", "Cancel"},
    {"ChangePassword Description", "请输入 6 到 12 位字母或数字作为新的 USB Key 密码。", "請輸入 6 到 12 位字母或數字作為新的 USB Key 密碼。", "Enter 6 to 12 letters or digits as the new USB Key password."},
    {"Enter Old Password", "旧密码：", "舊密碼：", "Old password:"},
    {"Enter New Password", "新密码：", "新密碼：", "New password:"},
    {"Re-Enter New Password", "确认新密码：", "確認新密碼：", "Repeat new password:"},
    {"Warm prompt", "温馨提示", "溫馨提示", "Reminder"},
    {"You have not yet set net silver password, dar iruduv erider can't normal use.If you click on the \"confirm\" button after insert in the next dar iruduv erider net silver password, click \"cancel\" will continue to set up.", "您尚未设置网银密码，USB Key 无法正常使用。点击“确定”将在下次插入 USB Key 时再设置，点击“取消”继续设置。", "您尚未設定網銀密碼，USB Key 無法正常使用。點擊「確定」將在下次插入 USB Key 時再設定，點擊「取消」繼續設定。", "You have not set your online banking password yet, so the USB Key cannot be used. Click \"OK\" to set it the next time the USB Key is inserted; click \"Cancel\" to go on setting it now."},
    {"Please ensure the new USB Key password is consistent!", "两次输入的新密码不一致！", "兩次輸入的新密碼不一致！", "The two new passwords differ!"},
    {"Please ensure the new USB Key password no equal Old USB Key password!", "新密码不能与旧密码相同！", "新密碼不能與舊密碼相同！", "The new password must differ from the old one!"},
    {"USB Key password is easy", "USB Key 密码过于简单", "USB Key 密碼過於簡單", "The USB Key password is too simple"},
    {"Change USB Key password successfully!", "USB Key 密码修改成功！", "USB Key 密碼修改成功！", "The USB Key password was changed!"},
    {"USB Key password is wrong, you can try %ld times.", "USB Key 密码错误，您还可以尝试 %ld 次。", "USB Key 密碼錯誤，您還可以嘗試 %ld 次。", "Wrong USB Key password; %ld tries left."},
    {"Incorrect password. \r\nNow is't the last chance to try.\r\nIf the password is still incorrect, the token will be blocked.", "密码错误。\r\n这是最后一次机会。\r\n如果密码仍然错误，USB Key 将被锁定。", "密碼錯誤。\r\n這是最後一次機會。\r\n如果密碼仍然錯誤，USB Key 將被鎖定。", "Incorrect password.\r\nThis is the last try.\r\nIf the password is wrong again, the token will be blocked."},
    {"USB Key password locked.", "USB Key 密码已锁定。", "USB Key 密碼已鎖定。", "The USB Key password is locked."},
    {"Password is too weak! Click \"OK\" to  re-enter new password.", "密码强度不够！请点击“确定”重新输入新密码。", "密碼強度不足！請點擊「確定」重新輸入新密碼。", "The password is too weak! Click \"OK\" to enter a new password again."},
    {"Input password has something error!", "输入的密码有误！", "輸入的密碼有誤！", "The password entered is not valid!"},
    {"change password time out, please re-enter your password", "修改密码超时，请重新输入密码", "修改密碼逾時，請重新輸入密碼", "Changing the password timed out; please enter your password again"},
    {"ChangeName Title", "新名称：", "新名稱：", "New name:"},
    {"Change USB Key Name Successfully!", "USB Key 名称修改成功！", "USB Key 名稱修改成功！", "The USB Key name was changed!"},
    {"Change USB Key Name Failed!", "USB Key 名称修改失败！", "USB Key 名稱修改失敗！", "Changing the USB Key name failed!"},
    {"About Text", "USB Key 管理工具\n查看证书，修改密码和名称。", "USB Key 管理工具\n檢視憑證，修改密碼和名稱。", "USB Key Manager\nShows certificates, changes the password and the name."},
};

// Holds 2052, 1028 or 1033 and no other value; it is 1033 until SetLanguage runs.
std::atomic<int> gLanguage{1033};

} // namespace

// Any other id is stored as 1033, so 2057 gives the English texts.
void SetLanguage(int languageId)
{
    gLanguage = languageId == 2052 || languageId == 1028 ? languageId : 1033;
}

int Language()
{
    return gLanguage;
}

// Returns the text as stored: placeholders such as %@ and %ld are not filled in, which is left to
// the caller. The key must not be null, because strcmp reads it directly.
QString Tr(const char *key)
{
    for (const Entry &e : kTable) {
        if (std::strcmp(e.key, key) == 0) {
            // Read once so that both tests below see the same language. With two reads, a switch
            // from 1028 to 2052 between them would fail the first test and then the second, and
            // give the English text.
            const int language = gLanguage;
            return QString::fromUtf8(language == 2052 ? e.zhCN : language == 1028 ? e.zhTW : e.en);
        }
    }
    return QString::fromUtf8(key);
}

} // namespace keystead
