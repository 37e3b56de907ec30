// The reply model: one server reply (code, text lines and, for SMTP, the
// enhanced status code), the rule for the line that ends a reply, the parser
// and the reply errors.
//
// Texts are UTF-8; "character" positions (the 4th character, the first 4
// characters) count UTF-16 code units, as the reply format is defined on
// them. Received lines hold only ASCII and U+FFFD, where the two agree.
#ifndef BRINDLEPORT_SMTP_REPLY_H_
#define BRINDLEPORT_SMTP_REPLY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"

namespace brindleport {

BRINDLEPORT_DECLARE_EXCEPTION(EIdReplyError, EIdException);
BRINDLEPORT_DECLARE_EXCEPTION(EIdSMTPReply, EIdException);
BRINDLEPORT_DECLARE_EXCEPTION(EIdSMTPReplyInvalidReplyString, EIdSMTPReply);
BRINDLEPORT_DECLARE_EXCEPTION(EIdSMTPReplyInvalidClass, EIdSMTPReply);

inline constexpr const char kInvalidReplyStringMessage[] =
    "Invalid Reply String.";
inline constexpr const char kInvalidReplyClassMessage[] = "Invalid Reply Class.";

// The integer value of a text: trimmed, read as a signed 32-bit decimal
// number, 0 when it does not convert.
int32_t ReplyIntegerValue(std::string_view text);

// Whether `text` starts with an enhanced status code (class.subject.detail)
// or is blank.
bool IsValidEnhancedCode(std::string_view text);

// An enhanced status code. Copyable; Assign copies through the class check.
class TIdSMTPEnhancedCode {
 public:
  uint32_t StatusClass() const { return status_class_; }
  // Accepts 2, 4 and 5 only; EIdSMTPReplyInvalidClass otherwise.
  void SetStatusClass(uint32_t value);
  uint32_t Subject() const { return subject_; }
  void SetSubject(uint32_t value) { subject_ = value; }
  uint32_t Details() const { return details_; }
  void SetDetails(uint32_t value) { details_ = value; }
  bool Available() const { return available_; }
  void SetAvailable(bool value) { available_ = value; }

  // "class.subject.detail" when Available, else empty.
  std::string ReplyAsStr() const;
  // Parses a code; EIdSMTPReplyInvalidReplyString when it is none. A blank
  // code only clears Available.
  void SetReplyAsStr(std::string_view value);

  // Copies `source`; its class goes through SetStatusClass.
  void Assign(const TIdSMTPEnhancedCode& source);

 private:
  uint32_t status_class_ = 2;
  uint32_t subject_ = 0;
  uint32_t details_ = 0;
  bool available_ = false;
};

// Reply error of a plain RFC reply; the message is the reply's text lines,
// each followed by CR LF.
class EIdReplyRFCError : public EIdReplyError {
 public:
  EIdReplyRFCError(int error_code, std::string message)
      : EIdReplyError(std::move(message)), error_code_(error_code) {}
  int ErrorCode() const noexcept { return error_code_; }
  BRINDLEPORT_EXCEPTION_NAME(EIdReplyRFCError)

 private:
  int error_code_;
};

class EIdSMTPReplyError : public EIdReplyRFCError {
 public:
  // Copies `enhanced` through Assign, so a class other than 2, 4 or 5
  // throws EIdSMTPReplyInvalidClass instead.
  EIdSMTPReplyError(int error_code, const TIdSMTPEnhancedCode& enhanced,
                    std::string message);
  const TIdSMTPEnhancedCode& EnhancedCode() const noexcept { return enhanced_; }
  BRINDLEPORT_EXCEPTION_NAME(EIdSMTPReplyError)

 private:
  TIdSMTPEnhancedCode enhanced_;
};

// Base reply: a code and text lines. Every code passes its check.
class TIdReply {
 public:
  TIdReply() = default;
  TIdReply(const TIdReply&) = delete;
  TIdReply& operator=(const TIdReply&) = delete;
  virtual ~TIdReply() = default;

  const std::string& Code() const { return code_; }
  // Runs the code check ("リプライ コードが不正です: %s" on failure) unless
  // the value is the present code, then clears the reply and stores it.
  void SetCode(std::string_view code);
  int NumericCode() const { return ReplyIntegerValue(code_); }
  const std::vector<std::string>& Text() const { return text_; }

  // Empties Code and Text.
  virtual void Clear();
  // Parses the received lines of one reply, first line first.
  virtual void SetFormattedReply(const std::vector<std::string>& lines) = 0;
  // Whether `line` (as read, trimmed) ends a reply.
  virtual bool IsEndMarker(std::string_view line) const;
  // Throws the reply error for this reply; never returns.
  [[noreturn]] virtual void RaiseReplyError() const = 0;

 protected:
  virtual bool CheckIfCodeIsValid(std::string_view code) const;
  std::vector<std::string>& MutableText() { return text_; }
  // The text lines joined with CR LF after every line, their control bytes
  // shown as "?": the message of a reply error.
  std::string JoinedText() const;

 private:
  std::string code_;
  std::vector<std::string> text_;
};

// Reply of the RFC line protocols: three-digit code, "-" continuation.
class TIdReplyRFC : public TIdReply {
 public:
  void SetFormattedReply(const std::vector<std::string>& lines) override;
  // Fewer than 4 characters, or a space as the 4th.
  bool IsEndMarker(std::string_view line) const override;
  [[noreturn]] void RaiseReplyError() const override;

 protected:
  // 100..999, or blank.
  bool CheckIfCodeIsValid(std::string_view code) const override;
};

// SMTP reply: also takes the enhanced status code out of each line's text.
// EnhancedCode survives Clear and a new parse; only a line that carries a
// code (or has no text) changes it.
class TIdReplySMTP : public TIdReplyRFC {
 public:
  void SetFormattedReply(const std::vector<std::string>& lines) override;
  [[noreturn]] void RaiseReplyError() const override;

  const TIdSMTPEnhancedCode& EnhancedCode() const { return enhanced_code_; }
  TIdSMTPEnhancedCode& MutableEnhancedCode() { return enhanced_code_; }

 private:
  TIdSMTPEnhancedCode enhanced_code_;
};

}  // namespace brindleport

#endif  // BRINDLEPORT_SMTP_REPLY_H_
