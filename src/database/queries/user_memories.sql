-- name: ArchiveOldMemories :exec
UPDATE user_memories SET status = 'archived', updated_at = ?
WHERE last_accessed_at < ? AND status != 'archived';

-- name: BatchDeleteUserMemories :exec
DELETE FROM user_memories WHERE id IN (/*SLICE:ids*/?);

-- name: CountUserMemories :one
-- @col count int64
SELECT COUNT(*) as count FROM user_memories;

-- name: CreateUserMemory :one
INSERT INTO user_memories (
  id, memory_category, memory_layer, memory_type, title, summary, summary_vector_1024, details,
  details_vector_1024, status, accessed_count, last_accessed_at, created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: CreateUserMemoryContext :one
INSERT INTO user_memories_contexts (
  id, user_memory_ids, labels, extracted_labels, associated_objects, associated_subjects, title,
  title_vector, description, description_vector, type, current_status, score_impact,
  score_urgency, created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: CreateUserMemoryExperience :one
INSERT INTO user_memories_experiences (
  id, user_memory_id, labels, extracted_labels, type, situation, situation_vector, reasoning,
  possible_outcome, action, action_vector, key_learning, key_learning_vector, metadata,
  score_confidence, created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: CreateUserMemoryIdentity :one
INSERT INTO user_memories_identities (
  id, user_memory_id, current_focuses, description, description_vector, experience,
  extracted_labels, labels, relationship, role, type, created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: CreateUserMemoryPreference :one
INSERT INTO user_memories_preferences (
  id, context_id, user_memory_id, labels, extracted_labels, extracted_scopes,
  conclusion_directives, conclusion_directives_vector, type, suggestions, score_priority,
  created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: DeleteUserMemory :exec
DELETE FROM user_memories WHERE id = ?;

-- name: DeleteUserMemoryContext :exec
DELETE FROM user_memories_contexts WHERE id = ?;

-- name: DeleteUserMemoryExperience :exec
DELETE FROM user_memories_experiences WHERE id = ?;

-- name: DeleteUserMemoryIdentity :exec
DELETE FROM user_memories_identities WHERE id = ?;

-- name: DeleteUserMemoryPreference :exec
DELETE FROM user_memories_preferences WHERE id = ?;

-- name: GetMemoriesBySessionContext :many
SELECT um.* FROM user_memories um
WHERE um.memory_category IN ('conversation', 'context', 'fact')
ORDER BY um.last_accessed_at DESC
LIMIT ?;

-- name: GetMostAccessedMemories :many
SELECT * FROM user_memories
ORDER BY accessed_count DESC, last_accessed_at DESC
LIMIT ?;

-- name: GetRecentMemories :many
SELECT * FROM user_memories ORDER BY created_at DESC LIMIT ?;

-- name: GetUserMemoriesByIds :many
SELECT * FROM user_memories WHERE id IN (/*SLICE:ids*/?);

-- name: GetUserMemory :one
SELECT * FROM user_memories WHERE id = ? LIMIT 1;

-- name: GetUserMemoryContext :one
SELECT * FROM user_memories_contexts WHERE id = ? LIMIT 1;

-- name: GetUserMemoryExperience :one
SELECT * FROM user_memories_experiences WHERE id = ? LIMIT 1;

-- name: GetUserMemoryIdentity :one
SELECT * FROM user_memories_identities WHERE id = ? LIMIT 1;

-- name: GetUserMemoryPreference :one
SELECT * FROM user_memories_preferences WHERE id = ? LIMIT 1;

-- name: ListExperiencesByMemoryId :many
SELECT * FROM user_memories_experiences WHERE user_memory_id = ? ORDER BY created_at DESC;

-- name: ListIdentitiesByMemoryId :many
SELECT * FROM user_memories_identities WHERE user_memory_id = ? ORDER BY created_at DESC;

-- name: ListPreferencesByMemoryId :many
SELECT * FROM user_memories_preferences
WHERE user_memory_id = ?
ORDER BY score_priority DESC, created_at DESC;

-- name: ListUserMemories :many
SELECT * FROM user_memories ORDER BY last_accessed_at DESC LIMIT ? OFFSET ?;

-- name: ListUserMemoriesByCategory :many
SELECT * FROM user_memories
WHERE memory_category = ?
ORDER BY last_accessed_at DESC
LIMIT ? OFFSET ?;

-- name: ListUserMemoriesByType :many
SELECT * FROM user_memories
WHERE memory_type = ?
ORDER BY last_accessed_at DESC
LIMIT ? OFFSET ?;

-- name: ListUserMemoryContexts :many
SELECT * FROM user_memories_contexts
ORDER BY score_impact DESC, created_at DESC
LIMIT ? OFFSET ?;

-- name: SearchMemoriesByTitle :many
-- @param 1 string?
SELECT * FROM user_memories
WHERE title LIKE '%' || ? || '%'
ORDER BY last_accessed_at DESC
LIMIT ?;

-- name: UpdateMemoryAccessCount :exec
UPDATE user_memories SET
  accessed_count = accessed_count + 1,
  last_accessed_at = ?,
  updated_at = ?
WHERE id = ?;

-- name: UpdateUserMemory :one
-- @param 1 Title string?
-- @param 2 Summary string?
-- @param 3 SummaryVector1024 bytes
-- @param 4 Details string?
-- @param 5 DetailsVector1024 bytes
-- @param 6 Status string?
UPDATE user_memories SET
  title = COALESCE(?, title),
  summary = COALESCE(?, summary),
  summary_vector_1024 = COALESCE(?, summary_vector_1024),
  details = COALESCE(?, details),
  details_vector_1024 = COALESCE(?, details_vector_1024),
  status = COALESCE(?, status),
  updated_at = ?
WHERE id = ?
RETURNING *;
