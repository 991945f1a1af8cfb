-- name: BatchDeleteSessions :exec
DELETE FROM sessions WHERE id IN (/*SLICE:ids*/?);

-- name: CountSessions :one
-- @col count int64
SELECT COUNT(*) as count FROM sessions WHERE id != 'inbox';

-- name: CountSessionsByDateRange :one
-- @col count int64
SELECT COUNT(*) as count FROM sessions
WHERE id != 'inbox' AND created_at >= ? AND created_at <= ?;

-- name: CreateSession :one
INSERT INTO sessions (
  id, title, description, avatar, background_color, type, group_id, pinned, created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: DeleteSession :exec
DELETE FROM sessions WHERE id = ?;

-- name: DuplicateSession :one
-- @param 1 ID string
-- @param 2 Title string?
-- @param 3 CreatedAt int64
-- @param 4 UpdatedAt int64
INSERT INTO sessions (
  id, title, description, avatar, background_color, type, group_id, pinned, created_at, updated_at
)
SELECT ?, ?, s.description, s.avatar, s.background_color, s.type, s.group_id, s.pinned, ?, ?
FROM sessions s
WHERE s.id = ?
RETURNING *;

-- name: GetSession :one
SELECT * FROM sessions WHERE id = ? LIMIT 1;

-- name: GetSessionRank :many
-- @col topic_count int64
SELECT s.id, a.title, a.avatar, a.background_color, COUNT(t.id) as topic_count
FROM sessions s
LEFT JOIN agents_to_sessions ats ON s.id = ats.session_id
LEFT JOIN agents a ON ats.agent_id = a.id
LEFT JOIN topics t ON t.session_id = s.id
WHERE s.id != 'inbox'
GROUP BY s.id, a.title, a.avatar, a.background_color
ORDER BY topic_count DESC, s.updated_at DESC
LIMIT ?;

-- name: GetSessionWithGroup :one
SELECT s.*, sg.id as group_id, sg.name as group_name, sg.sort as group_sort
FROM sessions s
LEFT JOIN session_groups sg ON s.group_id = sg.id
WHERE s.id = ?;

-- name: ListAllSessions :many
SELECT * FROM sessions ORDER BY updated_at DESC;

-- name: ListSessions :many
SELECT * FROM sessions
WHERE id != 'inbox'
ORDER BY updated_at DESC
LIMIT ? OFFSET ?;

-- name: ListSessionsByGroup :many
SELECT * FROM sessions WHERE group_id = ? ORDER BY updated_at DESC;

-- name: MoveSessionToGroup :exec
UPDATE sessions SET group_id = ?, updated_at = ? WHERE id = ?;

-- name: PinSession :exec
UPDATE sessions SET pinned = ?, updated_at = ? WHERE id = ?;

-- name: SearchSessions :many
SELECT * FROM sessions
WHERE (title LIKE ? OR description LIKE ?)
ORDER BY updated_at DESC
LIMIT ?;

-- name: SearchSessionsByKeyword :many
-- @param 1 string?
-- @param 2 string?
SELECT * FROM sessions
WHERE (title LIKE '%' || ? || '%' OR description LIKE '%' || ? || '%')
ORDER BY updated_at DESC
LIMIT 100;

-- name: UpdateSession :one
UPDATE sessions SET
  title = ?, description = ?, avatar = ?, background_color = ?, group_id = ?, pinned = ?,
  updated_at = ?
WHERE id = ?
RETURNING *;
