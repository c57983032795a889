#include <hiredis/read.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <korvo/cache/redis/detail/reply_reader.hpp>
#include <new>

namespace korvo::redis::detail {
namespace {

using Context = ReplyReader::Context;

Context& context_of(const redisReadTask* task) {
  return *static_cast<Context*>(task->privdata);
}

// Where the reader's current object goes: a top-level reply into the `Reply` the last `next` call
// named (the reader's private data points at that choice, since hiredis copies its private data
// when it starts looking for a reply, before any byte of it may have come), an element into a new
// last slot of its parent array: hiredis builds the elements in order, and one slot is made per
// element that has come, whatever the header claimed. Moving the earlier ones is sound, for hiredis
// keeps no pointer to an element it has finished.
Reply& slot_of(const redisReadTask* task) {
  if (task->parent == nullptr) return *context_of(task).target;
  auto* parent = static_cast<Reply*>(task->parent->obj);
  return parent->elements.emplace_back();
}

// The callbacks run inside C code, so nothing may escape them: a failed allocation becomes
// nullptr, which the reader reports as out of memory.
void* create_string(const redisReadTask* task, char* data, std::size_t length) {
  try {
    Reply& reply = slot_of(task);
    reply.kind = task->type == REDIS_REPLY_ERROR    ? Reply::Kind::kError
                 : task->type == REDIS_REPLY_STATUS ? Reply::Kind::kStatus
                                                    : Reply::Kind::kString;
    reply.text.assign(data, length);
    return &reply;
  } catch (...) {
    return nullptr;
  }
}

std::size_t depth_of(const redisReadTask* task) {
  std::size_t depth = 1;
  for (const redisReadTask* parent = task->parent; parent != nullptr; parent = parent->parent) {
    ++depth;
  }
  return depth;
}

void* create_array(const redisReadTask* task, int elements) {
  Context& context = context_of(task);
  if (static_cast<std::size_t>(elements) > ReplyReader::kMaxElements) {
    context.violation = "an array of " + std::to_string(elements) + " elements, more than the " +
                        std::to_string(ReplyReader::kMaxElements) + " a reply may have";
    return nullptr;
  }
  if (depth_of(task) > ReplyReader::kMaxDepth) {
    context.violation = "arrays nested more than " + std::to_string(ReplyReader::kMaxDepth) +
                        " deep, more than a reply may have";
    return nullptr;
  }
  try {
    Reply& reply = slot_of(task);
    reply.kind = Reply::Kind::kArray;
    return &reply;
  } catch (...) {
    return nullptr;
  }
}

void* create_integer(const redisReadTask* task, long long value) {
  try {
    Reply& reply = slot_of(task);
    reply.kind = Reply::Kind::kInteger;
    reply.integer = value;
    return &reply;
  } catch (...) {
    return nullptr;
  }
}

void* create_nil(const redisReadTask* task) {
  try {
    Reply& reply = slot_of(task);
    reply.kind = Reply::Kind::kNil;
    return &reply;
  } catch (...) {
    return nullptr;
  }
}

// Objects live inside the caller's `Reply`, which owns them.
void free_object(void* /*object*/) {
}

redisReplyObjectFunctions object_functions{create_string, create_array, create_integer, create_nil,
                                           free_object};

redisReader* make_reader(Context* context) {
  redisReader* reader = redisReaderCreateWithFunctions(&object_functions);
  if (reader == nullptr) throw std::bad_alloc();
  reader->privdata = context;
  return reader;
}

}  // namespace

ReplyReader::ReplyReader() : reader_(make_reader(&context_)) {
}

ReplyReader::~ReplyReader() {
  redisReaderFree(reader_);
}

bool ReplyReader::feed(const char* data, std::size_t size) noexcept {
  return redisReaderFeed(reader_, data, size) == REDIS_OK;
}

ReplyReader::Next ReplyReader::next(Reply& into) noexcept {
  context_.target = &into;
  void* reply = nullptr;
  if (redisReaderGetReply(reader_, &reply) != REDIS_OK) return Next::kProtocolError;
  if (reply != nullptr) return Next::kReply;
  return pending_claim_too_large() ? Next::kProtocolError : Next::kNeedMore;
}

// hiredis waits for a bulk string's bytes, or a line's end, before it calls back, buffering all
// that comes meanwhile; its cursor stays on the bulk's length (the type byte read) or the line.
bool ReplyReader::pending_claim_too_large() noexcept {
  if (reader_->ridx < 0) return false;
  const redisReadTask& task = reader_->rstack[reader_->ridx];
  if (task.type < 0) return false;
  const char* line = reader_->buf + reader_->pos;
  const std::size_t pending = reader_->len - reader_->pos;
  const char* end = static_cast<const char*>(std::memchr(line, '\r', pending));
  if (end == nullptr) {
    if (pending <= kMaxLineBytes) return false;
    context_.violation = "a line of more than " + std::to_string(kMaxLineBytes) + " bytes";
    return true;
  }
  if (task.type != REDIS_REPLY_STRING) return false;
  std::uint64_t length = 0;
  const auto parsed = std::from_chars(line, end, length);
  if (parsed.ec != std::errc{} || length <= kMaxBulkBytes) return false;  // -1, or hiredis's say
  context_.violation = "a bulk string of " + std::to_string(length) + " bytes, more than the " +
                       std::to_string(kMaxBulkBytes) + " a reply may have";
  return true;
}

bool ReplyReader::mid_reply() const noexcept {
  return reader_->ridx >= 0 && reader_->rstack[0].type >= 0;
}

std::string ReplyReader::error() const {
  if (!context_.violation.empty()) return context_.violation;
  return reader_->errstr;
}

void ReplyReader::reset() {
  redisReader* fresh = make_reader(&context_);
  redisReaderFree(reader_);
  reader_ = fresh;
  context_.violation.clear();
}

}  // namespace korvo::redis::detail
