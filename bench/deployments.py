#!/usr/bin/python3
"""Writes a deployment list answer of N rows, as the registry returns it."""
import json
import sys

n = int(sys.argv[1])
rows = [
    {
        "id": f"dep-{i:08d}",
        "name": f"service-{i % 997}-{i}",
        "environment": "prod" if i % 3 else "dev",
        "status": ("running", "stopped", "deploying")[i % 3],
        "image_tag": f"registry.example.com/team/service-{i % 997}:v{i % 50}.{i % 7}",
        "hostname": f"service-{i}.apps.example.com",
        "project_id": f"proj-{i % 40}",
        "created_at": "2026-01-02T03:04:05Z",
        "replicas": i % 5,
    }
    for i in range(n)
]
json.dump(rows, sys.stdout, separators=(",", ":"))
