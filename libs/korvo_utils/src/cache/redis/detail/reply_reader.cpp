#include <hiredis/read.h>

#include <korvo/cache/redis/detail/reply_reader.hpp>
#include <new>

namespace korvo::redis::detail {
namespace {

// Where the reader's current object goes: a top-level reply into the `Reply` the last `next` call
// named (the reader's private data points at that choice, since hiredis copies its private data
// when it starts looking for a reply, before any byte of it may have come), an element into the
// slot its parent array made for it.
Reply& slot_of(const redisReadTask* task) {
  if (task->parent == nullptr) return **static_cast<Reply**>(task->privdata);
  auto* parent = static_cast<Reply*>(task->parent->obj);
  return parent->elements[static_cast<std::size_t>(task->idx)];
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

void* create_array(const redisReadTask* task, int elements) {
  try {
    Reply& reply = slot_of(task);
    reply.kind = Reply::Kind::kArray;
    reply.elements.resize(static_cast<std::size_t>(elements));
    return &reply;
  } catch (...) {
    return nullptr;
  }
}

void* create_integer(const redisReadTask* task, long long value) {
  Reply& reply = slot_of(task);
  reply.kind = Reply::Kind::kInteger;
  reply.integer = value;
  return &reply;
}

void* create_nil(const redisReadTask* task) {
  Reply& reply = slot_of(task);
  reply.kind = Reply::Kind::kNil;
  return &reply;
}

// Objects live inside the caller's `Reply`, which owns them.
void free_object(void* /*object*/) {
}

redisReplyObjectFunctions object_functions{create_string, create_array, create_integer, create_nil,
                                           free_object};

redisReader* make_reader(Reply** target) {
  redisReader* reader = redisReaderCreateWithFunctions(&object_functions);
  if (reader == nullptr) throw std::bad_alloc();
  reader->privdata = target;
  return reader;
}

}  // namespace

ReplyReader::ReplyReader() : reader_(make_reader(&target_)) {
}

ReplyReader::~ReplyReader() {
  redisReaderFree(reader_);
}

bool ReplyReader::feed(const char* data, std::size_t size) noexcept {
  return redisReaderFeed(reader_, data, size) == REDIS_OK;
}

ReplyReader::Next ReplyReader::next(Reply& into) noexcept {
  target_ = &into;
  void* reply = nullptr;
  if (redisReaderGetReply(reader_, &reply) != REDIS_OK) return Next::kProtocolError;
  return reply != nullptr ? Next::kReply : Next::kNeedMore;
}

std::string ReplyReader::error() const {
  return reader_->errstr;
}

void ReplyReader::reset() {
  redisReader* fresh = make_reader(&target_);
  redisReaderFree(reader_);
  reader_ = fresh;
}

}  // namespace korvo::redis::detail
