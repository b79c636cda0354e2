-- The round results' running totals over blocks of six hours (00:00, 06:00, 12:00 and 18:00
-- UTC), kept beside the hourly ones by the same rule: per site, block and series, the number of
-- raw samples and the sum of their values. A day's window then reads its whole blocks here and
-- only its partial blocks hour by hour: about eight rows per series instead of twenty-four.

CREATE TABLE round_blocks (
    site_id   TEXT NOT NULL,
    block     INTEGER NOT NULL,
    series_id INTEGER NOT NULL,
    rounds    INTEGER NOT NULL,
    ok        REAL NOT NULL,
    PRIMARY KEY (site_id, block, series_id)
) WITHOUT ROWID;

CREATE TRIGGER round_blocks_insert AFTER INSERT ON samples
WHEN (SELECT kind FROM series WHERE id = NEW.series_id) = 'probe.round.ok'
BEGIN
    INSERT INTO round_blocks (site_id, block, series_id, rounds, ok)
    SELECT site_id, NEW.ts - ((NEW.ts % 21600) + 21600) % 21600, NEW.series_id, 1, NEW.value
    FROM series WHERE id = NEW.series_id
    ON CONFLICT (site_id, block, series_id) DO UPDATE SET rounds = rounds + 1, ok = ok + excluded.ok;
END;

CREATE TRIGGER round_blocks_delete AFTER DELETE ON samples
WHEN (SELECT kind FROM series WHERE id = OLD.series_id) = 'probe.round.ok'
BEGIN
    UPDATE round_blocks SET rounds = rounds - 1, ok = ok - OLD.value
    WHERE site_id = (SELECT site_id FROM series WHERE id = OLD.series_id)
      AND block = OLD.ts - ((OLD.ts % 21600) + 21600) % 21600 AND series_id = OLD.series_id;
    DELETE FROM round_blocks
    WHERE site_id = (SELECT site_id FROM series WHERE id = OLD.series_id)
      AND block = OLD.ts - ((OLD.ts % 21600) + 21600) % 21600 AND series_id = OLD.series_id AND rounds <= 0;
END;

INSERT INTO round_blocks (site_id, block, series_id, rounds, ok)
SELECT s.site_id, x.ts - ((x.ts % 21600) + 21600) % 21600 AS b, s.id, COUNT(*), SUM(x.value)
FROM series s JOIN samples x ON x.series_id = s.id
WHERE s.kind = 'probe.round.ok'
GROUP BY s.id, b;
