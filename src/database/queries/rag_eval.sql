-- name: BatchInsertRagEvalEvaluationRecords :exec
INSERT INTO rag_eval_evaluation_records (
  id, evaluation_id, dataset_record_id, retrieved_contexts, generated_answer, metrics,
  created_at, updated_at
)
SELECT
  json_extract(value, '$.id'),
  json_extract(value, '$.evaluation_id'),
  json_extract(value, '$.dataset_record_id'),
  json_extract(value, '$.retrieved_contexts'),
  json_extract(value, '$.generated_answer'),
  json_extract(value, '$.metrics'),
  CAST(json_extract(value, '$.created_at') AS INTEGER),
  CAST(json_extract(value, '$.updated_at') AS INTEGER)
FROM json_each(?);

-- name: CreateRagEvalDataset :one
INSERT INTO rag_eval_datasets (id, name, description) VALUES (?, ?, ?)
RETURNING *;

-- name: CreateRagEvalDatasetRecord :one
INSERT INTO rag_eval_dataset_records (id, dataset_id, query, reference_answer, reference_contexts, metadata)
VALUES (?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: CreateRagEvalEvaluation :one
INSERT INTO rag_eval_evaluations (id, name, dataset_id, config, status) VALUES (?, ?, ?, ?, ?)
RETURNING *;

-- name: CreateRagEvalEvaluationRecord :one
INSERT INTO rag_eval_evaluation_records (
  id, evaluation_id, dataset_record_id, retrieved_contexts, generated_answer, metrics
) VALUES (?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: DeleteRagEvalDataset :exec
DELETE FROM rag_eval_datasets WHERE id = ?;

-- name: DeleteRagEvalDatasetRecord :exec
DELETE FROM rag_eval_dataset_records WHERE id = ?;

-- name: DeleteRagEvalEvaluation :exec
DELETE FROM rag_eval_evaluations WHERE id = ?;

-- name: DeleteRagEvalEvaluationRecord :exec
DELETE FROM rag_eval_evaluation_records WHERE id = ?;

-- name: GetRagEvalDataset :one
SELECT * FROM rag_eval_datasets WHERE id = ? LIMIT 1;

-- name: GetRagEvalDatasetRecord :one
SELECT * FROM rag_eval_dataset_records WHERE id = ? LIMIT 1;

-- name: GetRagEvalEvaluation :one
SELECT * FROM rag_eval_evaluations WHERE id = ? LIMIT 1;

-- name: GetRagEvalEvaluationRecord :one
SELECT * FROM rag_eval_evaluation_records WHERE id = ? LIMIT 1;

-- name: ListRagEvalDatasetRecords :many
SELECT * FROM rag_eval_dataset_records WHERE dataset_id = ? ORDER BY created_at ASC;

-- name: ListRagEvalDatasets :many
SELECT * FROM rag_eval_datasets ORDER BY created_at DESC;

-- name: ListRagEvalEvaluationRecordsByEvaluation :many
SELECT * FROM rag_eval_evaluation_records WHERE evaluation_id = ? ORDER BY created_at DESC;

-- name: ListRagEvalEvaluationsByDataset :many
SELECT * FROM rag_eval_evaluations WHERE dataset_id = ? ORDER BY created_at DESC;

-- name: UpdateRagEvalDataset :exec
-- @param 1 Name string
-- @param 2 Description string?
UPDATE rag_eval_datasets SET
  name = COALESCE(?, name),
  description = COALESCE(?, description),
  updated_at = ?
WHERE id = ?;

-- name: UpdateRagEvalDatasetRecord :exec
-- @param 1 Query string
-- @param 2 ReferenceAnswer string?
-- @param 3 ReferenceContexts string?
-- @param 4 Metadata string?
UPDATE rag_eval_dataset_records SET
  "query" = COALESCE(?, "query"),
  reference_answer = COALESCE(?, reference_answer),
  reference_contexts = COALESCE(?, reference_contexts),
  metadata = COALESCE(?, metadata),
  updated_at = ?
WHERE id = ?;

-- name: UpdateRagEvalEvaluation :exec
-- @param 1 Name string
-- @param 2 Config string?
-- @param 3 Status string
UPDATE rag_eval_evaluations SET
  name = COALESCE(?, name),
  config = COALESCE(?, config),
  status = COALESCE(?, status),
  updated_at = ?
WHERE id = ?;

-- name: UpdateRagEvalEvaluationRecord :exec
-- @param 1 RetrievedContexts string?
-- @param 2 GeneratedAnswer string?
-- @param 3 Metrics string?
UPDATE rag_eval_evaluation_records SET
  retrieved_contexts = COALESCE(?, retrieved_contexts),
  generated_answer = COALESCE(?, generated_answer),
  metrics = COALESCE(?, metrics),
  updated_at = ?
WHERE id = ?;
