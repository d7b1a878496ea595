SELECT x'00ff', 1e10, ?1, :a, $b::c(d), 'it''s', [q], "w" -- c
/* d */;