-- The MariaDB fixture of the SQL tool tests: a user whose password holds blanks, both
-- quotes and a connection keyword, and one without a password.
CREATE DATABASE pelto_test;
CREATE DATABASE empty_db;
CREATE DATABASE pelto_scratch;
CREATE USER 'pelto'@'%' IDENTIFIED BY 'p a\'ss "w ssl_mode=disabled';
CREATE USER 'pelto'@'localhost' IDENTIFIED BY 'p a\'ss "w ssl_mode=disabled';
CREATE USER 'nopass'@'%';
CREATE USER 'nopass'@'localhost';
GRANT ALL ON pelto_test.* TO 'pelto'@'%', 'pelto'@'localhost', 'nopass'@'%', 'nopass'@'localhost';
GRANT ALL ON empty_db.* TO 'pelto'@'%', 'pelto'@'localhost';
GRANT ALL ON pelto_scratch.* TO 'pelto'@'%', 'pelto'@'localhost';
-- Allowed to write server files, as a privileged attach would be, so the read-only
-- checks are seen to stop what the server would let through.
GRANT FILE ON *.* TO 'pelto'@'%', 'pelto'@'localhost';
USE pelto_test;

CREATE TABLE users (
  id int AUTO_INCREMENT PRIMARY KEY,
  name varchar(100) NOT NULL,
  email varchar(100) DEFAULT 'nobody@example.com',
  credit_limit decimal(10, 2)
);
INSERT INTO users (name, email, credit_limit) VALUES
  ('Ada', 'ada@example.com', 1000.50),
  ('Bob <b> & "co"', NULL, NULL);
CREATE VIEW user_names AS SELECT name FROM users;

CREATE TABLE events (id int PRIMARY KEY);
INSERT INTO events SELECT seq FROM seq_1_to_150;

CREATE SEQUENCE ticket_seq;

-- One column per value type.
CREATE TABLE kinds (
  ti tinyint, si smallint, bi bigint, ub bigint unsigned, f float, d double, dec_v decimal(30, 9),
  flag boolean, bits bit(12), day date, at datetime(3), stamp timestamp NULL, span time, yr year,
  js json, raw varbinary(8), t text
);
INSERT INTO kinds VALUES (
  -2, 300, 9223372036854775807, 18446744073709551615, 1.5, 0.1, 12345678901234567890.123456789,
  true, b'101000000001', '2024-02-29', '2024-02-29 13:14:15.500', NULL, '-01:02:03', 2024,
  '{"b":[1,2]}', x'41ff42', CONCAT('line', _utf8mb4 0xE280A8)
);
