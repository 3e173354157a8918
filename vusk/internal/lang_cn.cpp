// The framework's own messages in Simplified Chinese: the texts of the
// dispatcher, the failure answer, the mock note and the standard checkers.
#include "vusk/internal/i18n.h"

namespace vusk::internal {

// Builds the catalog once, on the first call, and keeps it for the program's life, so the returned
// reference stays valid. Each key must equal, byte for byte, the English format the code passes to
// a printer, because CatalogPrinter looks formats up exactly; a key that differs leaves that
// message in English without any error. Both sides use positional %[n] arguments so a translation
// can place them in its own order. The i18n test expects exactly 42 entries, so adding or removing
// one means changing that test.
const Messages& SimplifiedChinese() {
  static const Messages messages{
      {"invalid content-type '%s'", "不允许内容类型为'%s'"},
      {"argument '%[1]s' is not valid (%[2]v)", "参数'%[1]s'的值非法（%[2]v）"},
      {"missing required argument '%s'", "缺少必须参数'%s'"},
      {"length (%[2]d) less than min (%[3]d bytes) (arg: %[1]s)", "参数'%[1]s'太短（%[2]d），至少应为%[3]d字节"},
      {"length (%[2]d) greater than max (%[3]d bytes) (arg: %[1]s)", "参数'%[1]s'太长（%[2]d），不能超过%[3]d字节"},
      {"length (%[2]d) less than min (%[3]d characters) (arg: %[1]s)", "参数'%[1]s'太短（%[2]d），至少应为%[3]d字符"},
      {"length (%[2]d) greater than max (%[3]d characters) (arg: %[1]s)", "参数'%[1]s'太长（%[2]d），不能超过%[3]d字符"},
      {"value (%[2]v) less than min (%[3]v) (arg: %[1]s)", "参数'%[1]s'的值（%[2]d）太小，至少应为%[3]d"},
      {"value (%[2]v) greater than max (%[3]v) (arg: %[1]s)", "参数'%[1]s'的值（%[2]d）太大，不能超过%[3]d"},
      {"value (%[2]v) not less than max (%[3]v) (arg: %[1]s)", "参数'%[1]s'的值（%[2]d）应该小于%[3]d"},
      {"value (%[2]v) not greater than min (%[3]v) (arg: %[1]s)", "参数'%[1]s'的值（%[2]d）应该大于%[3]d"},
      {"value (%[2]v) is not allowed (arg: %[1]s)", "参数'%[1]s'的值（%[2]v）不在允许列表中"},
      {"case-insensitive text '%[2]v' is not allowed (arg: %[1]s)", "参数'%[1]s'的值（%[2]v）不在允许列表中（不区分大小写）"},
      {"'%[2]s' does not start with '%[3]s' (arg: %[1]s)", "参数'%[1]s'的值（%[2]s）应该以'%[3]s'打头"},
      {"'%[2]s' does not end with '%[3]s' (arg: %[1]s)", "参数'%[1]s'的值（%[2]s）应该以'%[3]s'结尾"},
      {"'%[2]s' does not match '%[3]s' (arg: %[1]s)", "参数'%[1]s'的值（%[2]s）不匹配模式'%[3]s'"},
      {"contains illegal character '%[2]s' (arg: %[1]s)", "参数'%[1]s'的值包含不允许的字符'%[2]s'"},
      {"length between %[1]d~%[2]d bytes", "长度必须在%[1]d~%[2]d字节之间"},
      {"length at least %[1]d bytes", "长度不能小于%[1]d字节"},
      {"length at most %[1]d bytes", "长度不能大于%[1]d字节"},
      {"length between %[1]d~%[2]d characters", "长度必须在%[1]d~%[2]d字符之间"},
      {"length at least %[1]d characters", "长度不能小于%[1]d字符"},
      {"length at most %[1]d characters", "长度不能大于%[1]d字符"},
      {"value between %[1]v~%[2]v", "值必须在%[1]v~%[2]v之间"},
      {"value less than %v", "值必须小于%v"},
      {"value greater than %v", "值必须大于%v"},
      {"one of: %s", "下列值之一：%s"},
      {"one of: %s (case-insensitive)", "下列值之一：%s（不区分大小写）"},
      {"has prefix: %s", "以'%s'开头"},
      {"has prefix: %s (case insensitive)", "以'%s'开头（不区分大小写）"},
      {"has suffix: %s", "以'%s'结尾"},
      {"has suffix: %s (case insensitive)", "以'%s'结尾（不区分大小写）"},
      {"matches regular expression: %s", "匹配正则表达式：%s"},
      {"consists of these characters: %s", "仅包含下列字符：%s"},
      {"consists of uppercase English letters", "仅包含大写英文字母"},
      {"consists of lowercase English letters", "仅包含小写英文字母"},
      {"consists of English letters", "仅包含英文字母"},
      {"consists of English letters or digits", "仅包含英文字母和数字"},
      {"consists of digits 0-9", "仅包含数字"},
      {"consists of hexadecimal digits 0-9 and A-F", "仅包含16进制数字（0-9,A-F）"},
      {"Mock data. Backend not implemented", "这是模拟数据，后端接口未实现"},
      {"Request failed due to a technical issue. Please retry later or contact support.", "请求因技术问题失败。请稍后再试或联系支持。"},
  };
  // The registry copies this map into its own shared catalog when it registers zh-Hans, and
  // registering "zh-Hans" with this map again restores the texts after a replacement.
  return messages;
}

}  // namespace vusk::internal
