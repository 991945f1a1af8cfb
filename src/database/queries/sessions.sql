-- name: CreateSession :one
INSERT INTO sessions (
  id, title, description, avatar, background_color, type, group_id, pinned, created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: GetSession :one
SELECT * FROM sessions WHERE id = ? LIMIT 1;
