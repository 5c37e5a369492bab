# Python's json module over the same document as bench/json_bench.cpp:
#   python3 json_python.py parse|stringify|parse-once FILE [RUNS]   (MB/s, median)
import json, sys, time
mode, path = sys.argv[1], sys.argv[2]
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
text = open(path, "rb").read().decode("utf-8")
mb = len(text.encode("utf-8")) / (1 << 20)
if mode == "parse-once":
    json.loads(text)
    print("parsed")
    sys.exit(0)
doc = json.loads(text) if mode == "stringify" else None
rates = []
for _ in range(runs):
    start = time.perf_counter()
    if mode == "parse":
        json.loads(text)
    else:
        json.dumps(doc, separators=(",", ":"), ensure_ascii=False)
    rates.append(mb / (time.perf_counter() - start))
rates.sort()
print("%.1f" % rates[len(rates) // 2])
