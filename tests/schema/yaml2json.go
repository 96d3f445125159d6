// yaml2json reads YAML documents with gopkg.in/yaml.v3 (the reader the real
// core uses) and writes each as JSON. Usage: yaml2json IN.yaml OUT.json
package main

import (
	"encoding/json"
	"fmt"
	"os"

	"gopkg.in/yaml.v3"
)

// toJSONable turns yaml.v3's map[string]interface{} trees (and the rare
// map[interface{}]interface{}) into values encoding/json accepts.
func toJSONable(v interface{}) (interface{}, error) {
	switch t := v.(type) {
	case map[string]interface{}:
		for k, x := range t {
			c, err := toJSONable(x)
			if err != nil {
				return nil, err
			}
			t[k] = c
		}
		return t, nil
	case map[interface{}]interface{}:
		m := make(map[string]interface{}, len(t))
		for k, x := range t {
			ks, ok := k.(string)
			if !ok {
				return nil, fmt.Errorf("non-string key %v", k)
			}
			c, err := toJSONable(x)
			if err != nil {
				return nil, err
			}
			m[ks] = c
		}
		return m, nil
	case []interface{}:
		for i, x := range t {
			c, err := toJSONable(x)
			if err != nil {
				return nil, err
			}
			t[i] = c
		}
		return t, nil
	default:
		return v, nil
	}
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: yaml2json IN.yaml OUT.json")
		os.Exit(2)
	}
	in, err := os.ReadFile(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var doc interface{}
	if err := yaml.Unmarshal(in, &doc); err != nil {
		fmt.Fprintf(os.Stderr, "%s: %v\n", os.Args[1], err)
		os.Exit(1)
	}
	out, err := toJSONable(doc)
	if err == nil {
		var b []byte
		b, err = json.MarshalIndent(out, "", "  ")
		if err == nil {
			err = os.WriteFile(os.Args[2], append(b, '\n'), 0o644)
		}
	}
	if err != nil {
		fmt.Fprintf(os.Stderr, "%s: %v\n", os.Args[1], err)
		os.Exit(1)
	}
}
