-- name: CountSessionsInGroup :one
-- @col count int64
SELECT COUNT(*) as count FROM sessions WHERE group_id = ?;

-- name: CreateSessionGroup :one
INSERT INTO session_groups (id, name, sort, created_at, updated_at)
VALUES (?, ?, ?, ?, ?)
RETURNING *;

-- name: DeleteAllSessionGroups :exec
DELETE FROM session_groups;

-- name: DeleteSessionGroup :exec
DELETE FROM session_groups WHERE id = ?;

-- name: GetSessionGroup :one
SELECT * FROM session_groups WHERE id = ? LIMIT 1;

-- name: GetSessionGroupWithSessions :one
-- @col session_count int64
SELECT sg.id, sg.name, sg.sort, sg.created_at, sg.updated_at, COUNT(s.id) as session_count
FROM session_groups sg
LEFT JOIN sessions s ON sg.id = s.group_id
WHERE sg.id = ?
GROUP BY sg.id;

-- name: ListSessionGroups :many
SELECT * FROM session_groups ORDER BY sort ASC, created_at DESC;

-- name: UpdateSessionGroup :one
UPDATE session_groups SET name = ?, sort = ?, updated_at = ? WHERE id = ?
RETURNING *;

-- name: UpdateSessionGroupOrder :exec
UPDATE session_groups SET sort = ?, updated_at = ? WHERE id = ?;
